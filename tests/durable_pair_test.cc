// Replacing two files together, and finishing or undoing an interrupted
// replacement.
#include "db/files/durable_pair.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "pair_fixtures.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct interrupted_t {
    const char* name;
    files_t on_disk;
    files_t after_recovery;
};

void PrintTo(const interrupted_t& c, std::ostream* out) { *out << c.name; }

class RecoverPairTest : public ::testing::TestWithParam<interrupted_t> {};

TEST_P(RecoverPairTest, LeavesOneWholePairAndNoLeftovers) {
    const interrupted_t& c = GetParam();
    TempDir dir;
    dir.put(c.on_disk);

    recover_pair(dir / "pair.index", dir / "pair.db");
    EXPECT_EQ(dir.contents(), c.after_recovery);

    recover_pair(dir / "pair.index", dir / "pair.db");
    EXPECT_EQ(dir.contents(), c.after_recovery);
}

INSTANTIATE_TEST_SUITE_P(
    States, RecoverPairTest,
    ::testing::Values(
        interrupted_t{"NothingInterrupted", kOldPair, kOldPair},
        interrupted_t{"FirstNextOnly", merged(kOldPair, {{"pair.index.next", "new index"}}),
                      kOldPair},
        interrupted_t{
            "FirstNextAndSecondPart",
            merged(kOldPair, {{"pair.index.next", "new index"}, {"pair.db.part", "new ent"}}),
            kOldPair},
        interrupted_t{
            "CommittedWithFirstNext",
            merged(kOldPair, {{"pair.index.next", "new index"}, {"pair.db.next", "new entries"}}),
            kNewPair},
        interrupted_t{"CommittedFirstAlreadyRenamed",
                      {{"pair.index", "new index"},
                       {"pair.db", "old entries"},
                       {"pair.db.next", "new entries"}},
                      kNewPair},
        interrupted_t{"UncommittedWithoutAnOldPair",
                      {{"pair.index.next", "new index"}, {"pair.db.part", "new"}},
                      {}},
        interrupted_t{"CommittedWithoutAnOldPair",
                      {{"pair.index.next", "new index"}, {"pair.db.next", "new entries"}},
                      kNewPair}),
    [](const ::testing::TestParamInfo<interrupted_t>& info) { return info.param.name; });

TEST(ReplacePair, WritesBothFilesAndReplacesThemAgain) {
    TempDir dir;
    const std::string binary("\0\x01\xff\n\0", 5);
    const std::string large(1 << 20, 'x');
    const std::vector<std::pair<std::string, std::string>> contents = {
        {"index one", "entries one"}, {binary, ""}, {"", large}, {"index two", "entries two"}};
    for (const auto& [first_bytes, second_bytes] : contents) {
        replace_pair(dir / "pair.index", first_bytes, dir / "pair.db", second_bytes);
        EXPECT_EQ(dir.contents(),
                  (files_t{{"pair.index", first_bytes}, {"pair.db", second_bytes}}));
    }
}

// Writers hand their bytes over in pieces of any size, the empty one included.
TEST(ReplacePair, WritesWhatTheWritersGiveInTheOrderGiven) {
    TempDir dir;
    const std::string large(3 << 20, 'y');
    replace_pair(
        dir / "pair.index",
        [](const byte_sink_t& sink) {
            sink("new ", 4);
            sink("", 0);
            sink("index", 5);
        },
        dir / "pair.db", [&large](const byte_sink_t& sink) { sink(large.data(), large.size()); });
    EXPECT_EQ(dir.contents(), (files_t{{"pair.index", "new index"}, {"pair.db", large}}));
}

// A writer that fails part way, on either file: its temporary, written in
// part, and any before it are removed, and the old pair stays.
TEST(ReplacePair, FailingWriterLeavesTheOldPair) {
    const file_writer_t writes = [](const byte_sink_t& sink) { sink("new bytes", 9); };
    const file_writer_t fails = [](const byte_sink_t& sink) {
        sink("half", 4);
        throw std::runtime_error("the store could not be read");
    };
    for (const auto& [first, second] : {std::pair{fails, writes}, std::pair{writes, fails}}) {
        TempDir dir;
        dir.put(kOldPair);
        try {
            replace_pair(dir / "pair.index", first, dir / "pair.db", second);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "the store could not be read");
        }
        EXPECT_EQ(dir.contents(), kOldPair);
    }
}

TEST(ReplacePair, FinishesWithTheNewPairAfterAnInterruptedAttempt) {
    TempDir dir;
    dir.put(merged(kOldPair, {{"pair.index.next", "stale"}, {"pair.db.part", "stal"}}));
    replace_pair(dir / "pair.index", "new index", dir / "pair.db", "new entries");
    EXPECT_EQ(dir.contents(), kNewPair);
}

TEST(ReplacePair, FailingWriteIntoAMissingDirectoryCreatesNothing) {
    TempDir dir;
    EXPECT_THROW(replace_pair(dir / "missing/pair.index", "new index", dir / "missing/pair.db",
                              "new entries"),
                 std::system_error);
    EXPECT_EQ(dir.contents(), files_t{});
}

// The first file's temporary is complete when the second one fails.
TEST(ReplacePair, FailingSecondWriteRemovesTheFirstTemporary) {
    TempDir dir;
    dir.put(kOldPair);
    EXPECT_THROW(
        replace_pair(dir / "pair.index", "new index", dir / "missing/pair.db", "new entries"),
        std::system_error);
    EXPECT_EQ(dir.contents(), kOldPair);
}

// Renaming onto a directory fails, and only after the commit point: the
// replacement must be refused before anything is replaced. Only regular files
// are ever replaced.
TEST(ReplacePair, DirectoryInTheWayIsRefusedBeforeAnythingIsReplaced) {
    for (const char* in_the_way : {"pair.index", "pair.db"}) {
        SCOPED_TRACE(in_the_way);
        TempDir dir;
        dir.put(kOldPair);
        fs::remove(dir / in_the_way);
        fs::create_directory(dir / in_the_way);
        const files_t before = dir.contents();
        EXPECT_THROW(replace_pair(dir / "pair.index", "new index", dir / "pair.db", "new entries"),
                     std::runtime_error);
        EXPECT_EQ(dir.contents(), before);
    }
}

// Runs body in a child process without root's rights, which ignore
// permission bits and sticky directories. Returns body's result, or 2 when
// the child could not give up its rights or body threw.
int run_without_root(const std::function<int()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        if (geteuid() == 0) {
            const uid_t nobody = 65534;
            if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(2);
        }
        try {
            _exit(body());
        } catch (...) {
            _exit(2);
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

// 0 when replace_pair throws std::system_error with code, else 1.
int replace_fails_with(const TempDir& dir, std::errc code) {
    try {
        replace_pair(dir / "pair.index", "new index", dir / "pair.db", "new entries");
    } catch (const std::system_error& e) {
        return e.code() == code ? 0 : 1;
    }
    return 1;
}

TEST(ReplacePair, FailingWriteIntoAnUnwritableDirectoryLeavesTheOldPair) {
    TempDir dir;
    dir.put(kOldPair);
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec |
                                    fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    EXPECT_EQ(
        run_without_root([&] { return replace_fails_with(dir, std::errc::permission_denied); }), 0);
    fs::permissions(dir.path(), fs::perms::owner_all, fs::perm_options::add);
    EXPECT_EQ(dir.contents(), kOldPair);
}

// In a sticky directory only a file's owner may rename over it: the first
// rename after the commit point fails. The dump is refused, and withdrawn so
// that loads and later dumps are not refused for its leftovers.
TEST(ReplacePair, PairOfAnotherUserInAStickyDirectoryIsRefusedAndStaysLoadable) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to leave files owned by another user";
    TempDir dir;
    dir.put(kOldPair);
    fs::permissions(dir.path(), fs::perms::all | fs::perms::sticky_bit);
    EXPECT_EQ(run_without_root([&] {
                  for (int attempt = 0; attempt < 2; ++attempt) {
                      if (replace_fails_with(dir, std::errc::operation_not_permitted) != 0)
                          return 1;
                      recover_pair(dir / "pair.index", dir / "pair.db");
                  }
                  return 0;
              }),
              0);
    EXPECT_EQ(dir.contents(), kOldPair);
}

}  // namespace
