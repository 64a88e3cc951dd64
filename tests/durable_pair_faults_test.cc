// The file pair's failure paths, each made to happen by a file system that
// fails one chosen call.
#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "db/files/durable_pair.h"
#include "db/files/file_system.h"
#include "pair_fixtures.h"
#include "temp_dir.h"

namespace {

// Runs replace_pair and recover_pair over a real temporary directory while a forwarding file
// system fails chosen calls, and checks the exception text and the directory's exact contents.
// Each table row names its faults by kind of call, path and count. check_failure puts the row's
// files in place, runs the action, confirms that each fault was reached, then recovers without
// faults to show that the state left behind can be resolved. The counts and the descriptor-to-path
// map live in one faulty_file_system object, so a count runs on across calls made through the same
// object. A last test checks retry_on_eintr on its own.
enum class call { kind_of, create_new, open_directory, write, sync, close, rename, unlink };

// The nth call of one kind about one path fails with error. A call on a
// descriptor is about the path it was opened at; a rename is about its source.
struct fault_t {
    call kind;
    // Compared as a whole string with the path the code under test passes, so a different spelling
    // of the same file would not match. In the tables it starts with "<dir>", which check_failure
    // replaces before use.
    std::string path;
    // An errno value. It is wrapped in the generic category, which gives the system's text at the
    // end of the expected messages, such as "Permission denied" for EACCES.
    int error;
    int nth = 1;  // 0: every call
};

// Forwards to the POSIX calls except for the faults it is given. Writes at
// most max_write bytes a call, as a file system may, so that a fault can land
// in the middle of a file.
class faulty_file_system : public file_system_wrapper {
public:
    // With 5 bytes a call, "new entries" (11 bytes) takes writes of 5, 5 and 1. A fault on the
    // second write therefore strikes when "new e" is already in the file, which is what
    // DiskFullMidWrite relies on.
    static constexpr size_t max_write = 5;

    explicit faulty_file_system(std::vector<fault_t> faults)
        : file_system_wrapper(posix_file_system()), faults_(std::move(faults)) {}

    // As in most overrides here, the fault is decided before forwarding: a failed call touches
    // nothing on disk and leaves its output parameter as it was.
    std::error_code kind_of(const std::string& path, file_kind& kind) override {
        if (const auto error = injected(call::kind_of, path)) return error;
        return file_system_wrapper::kind_of(path, kind);
    }
    std::error_code create_new(const std::string& path, int& fd) override {
        if (const auto error = injected(call::create_new, path)) return error;
        const auto error = file_system_wrapper::create_new(path, fd);
        // Recorded only on success, when fd holds a real descriptor. Later calls on fd look up
        // their path here, so a file opened without this entry would make them throw
        // std::out_of_range.
        if (!error) path_of_[fd] = path;
        return error;
    }
    // The directory's descriptor is recorded under the directory's own path, so a sync fault on
    // "<dir>" hits the directory sync and not the sync of a file inside it.
    std::error_code open_directory(const std::string& path, int& fd) override {
        if (const auto error = injected(call::open_directory, path)) return error;
        const auto error = file_system_wrapper::open_directory(path, fd);
        if (!error) path_of_[fd] = path;
        return error;
    }
    std::error_code write(int fd, const char* data, size_t size, size_t& written) override {
        if (const auto error = injected(call::write, path_of_.at(fd))) return error;
        // Cutting size short makes partial writes the normal case: the caller has to look at
        // written and go on with the rest, or the contents compared afterwards would be
        // incomplete.
        return file_system_wrapper::write(fd, data, std::min(size, max_write), written);
    }
    std::error_code sync(int fd) override {
        if (const auto error = injected(call::sync, path_of_.at(fd))) return error;
        return file_system_wrapper::sync(fd);
    }
    std::error_code close(int fd) override {
        // A copy, because the erase on the next line destroys the stored string and the path is
        // still needed to look up the fault.
        const std::string path = path_of_.at(fd);
        // The system may hand the same number out again once it is closed, so the old entry must
        // not outlive the descriptor.
        path_of_.erase(fd);
        // As on Linux, the descriptor is closed even when close reports an error.
        const auto closed = file_system_wrapper::close(fd);
        // Unlike the other overrides, the fault comes after the real call. An injected error takes
        // precedence over the real result, and no descriptor leaks.
        if (const auto error = injected(call::close, path)) return error;
        return closed;
    }
    // Only the source is matched: a fault on "pair.db.part" fails the rename to "pair.db.next",
    // and one on "pair.db.next" fails the later rename to "pair.db". An injected failure leaves
    // both names as they were.
    std::error_code rename(const std::string& from, const std::string& to) override {
        if (const auto error = injected(call::rename, from)) return error;
        return file_system_wrapper::rename(from, to);
    }
    std::error_code unlink(const std::string& path) override {
        if (const auto error = injected(call::unlink, path)) return error;
        return file_system_wrapper::unlink(path);
    }

    // Faults that never fired: a row whose fault is not reached tests nothing.
    std::vector<std::string> unused() const {
        std::vector<std::string> paths;
        for (const fault_t& fault : faults_) {
            // A fault for the second call that saw only one is reported, since 1 < 2. With nth 0
            // the comparison can't be true, so the count test is what catches a fault for every
            // call that saw none. It also comes first so that at() finds its key.
            if (seen_.count({fault.kind, fault.path}) == 0 ||
                seen_.at({fault.kind, fault.path}) < fault.nth)
                paths.push_back(fault.path);
        }
        return paths;
    }

private:
    // Counts the call and returns the error of the first fault that matches it, or no error. It
    // must run exactly once per file system call, or the nth of later calls would shift.
    std::error_code injected(call kind, const std::string& path) {
        // A new key starts at 0, so the first call is number 1. Calls that go through are counted
        // as well as those that fail.
        const int nth = ++seen_[{kind, path}];
        for (const fault_t& fault : faults_) {
            if (fault.kind == kind && fault.path == path && (fault.nth == 0 || fault.nth == nth))
                return std::error_code(fault.error, std::generic_category());
        }
        // A default error_code holds 0 and tests false, which sends the caller on to the real
        // call.
        return {};
    }

    const std::vector<fault_t> faults_;
    // Calls seen so far, by kind and path. It is not reset, so a second attempt through the same
    // object continues the numbering.
    std::map<std::tuple<call, std::string>, int> seen_;
    // Holds a descriptor from its successful opening until close.
    std::map<int, std::string> path_of_;
};

// Paths and messages write the test's directory as "<dir>".
struct fault_case_t {
    // Becomes part of the generated test name, so it may hold only letters, digits and underscores
    // and must be unique within its suite.
    const char* name;
    files_t before;
    std::vector<fault_t> faults;
    std::string message;  // what() of the std::system_error thrown, or "" if none is
    // The directory right after the action, with any temporaries it could not remove.
    files_t after;
    files_t after_recovery;  // once a later dump or load has recovered the pair
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const fault_case_t& c, std::ostream* out) { *out << c.name; }

std::string with_directory(std::string text, const std::string& dir) {
    const std::string placeholder = "<dir>";
    // The search resumes behind the inserted text, so dir itself is not searched again and the
    // loop ends whatever dir contains. A message with two paths, as for a rename, gets both
    // replaced.
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + dir.size())) {
        text.replace(at, placeholder.size(), dir);
    }
    return text;
}

// Runs action (replace_pair or recover_pair) with the faults of c, then a
// recovery with none, checking the reply and the files after each.
void check_failure(const fault_case_t& c,
                   const std::function<void(const TempDir&, file_system&)>& action) {
    TempDir dir;
    dir.put(c.before);
    std::vector<fault_t> faults = c.faults;
    // The directory's name is known only at run time, so the paths are completed in a copy and the
    // shared row stays unchanged.
    for (fault_t& fault : faults) fault.path = with_directory(fault.path, dir.path());
    faulty_file_system files(faults);

    // Stays empty when the action returns normally, which is what a row with message "" expects.
    // An exception of another type is not caught here and fails the test.
    std::string message;
    try {
        action(dir, files);
    } catch (const std::system_error& e) {
        message = e.what();
    }
    EXPECT_EQ(message, with_directory(c.message, dir.path()));
    // Comparing with an empty list, instead of testing for emptiness, prints the paths of the
    // unreached faults on failure.
    EXPECT_EQ(files.unused(), std::vector<std::string>{});
    EXPECT_EQ(dir.contents(), c.after);

    // Called without files, so it runs on the default file system and no fault carries over.
    recover_pair(dir / "pair.index", dir / "pair.db");
    EXPECT_EQ(dir.contents(), c.after_recovery);
}

// A fixture of its own for each action lets both suites use the same row names, such as
// RenamingTheFirstFile.
class ReplacePairFaultTest : public ::testing::TestWithParam<fault_case_t> {};

TEST_P(ReplacePairFaultTest, ReportsTheFailureAndLeavesTheFilesAsPromised) {
    check_failure(GetParam(), [](const TempDir& dir, file_system& files) {
        replace_pair(dir / "pair.index", "new index", dir / "pair.db", "new entries", files);
    });
}

// Renaming pair.db.part to pair.db.next is the commit. Rows failing before it, or after it but
// before pair.index is replaced, expect the old pair back; once pair.index is new, recovery has to
// go forward to kNewPair. An nth of 2 skips an earlier call about the same path: the second
// directory sync is the one after the renames, and the second unlink of pair.db.part is the
// cleanup. Where two faults fire, the message expected is that of the first failure, not of the
// failed cleanup.
INSTANTIATE_TEST_SUITE_P(
    EachCall, ReplacePairFaultTest,
    ::testing::Values(
        fault_case_t{"InspectingATemporary",
                     kOldPair,
                     {{call::kind_of, "<dir>/pair.index.next", EACCES}},
                     "Unable to inspect <dir>/pair.index.next: Permission denied",
                     kOldPair,
                     kOldPair},
        fault_case_t{"RemovingALeftover",
                     merged(kOldPair, {{"pair.index.next", "stale"}}),
                     {{call::unlink, "<dir>/pair.index.next", EACCES}},
                     "Unable to remove <dir>/pair.index.next: Permission denied",
                     merged(kOldPair, {{"pair.index.next", "stale"}}),
                     kOldPair},
        fault_case_t{"CreatingTheFirstTemporary",
                     kOldPair,
                     {{call::create_new, "<dir>/pair.index.next", EACCES}},
                     "Unable to open for writing: <dir>/pair.index.next: Permission denied",
                     kOldPair,
                     kOldPair},
        fault_case_t{"CreatingTheSecondTemporary",
                     kOldPair,
                     {{call::create_new, "<dir>/pair.db.part", EMFILE}},
                     "Unable to open for writing: <dir>/pair.db.part: Too many open files",
                     kOldPair,
                     kOldPair},
        fault_case_t{"WritingTheFirstTemporary",
                     kOldPair,
                     {{call::write, "<dir>/pair.index.next", EIO}},
                     "Unable to write <dir>/pair.index.next: Input/output error",
                     kOldPair,
                     kOldPair},
        fault_case_t{"DiskFullMidWrite",
                     kOldPair,
                     {{call::write, "<dir>/pair.db.part", ENOSPC, 2}},
                     "Unable to write <dir>/pair.db.part: No space left on device",
                     kOldPair,
                     kOldPair},
        fault_case_t{"SyncingTheFirstTemporary",
                     kOldPair,
                     {{call::sync, "<dir>/pair.index.next", EIO}},
                     "Unable to sync <dir>/pair.index.next: Input/output error",
                     kOldPair,
                     kOldPair},
        fault_case_t{"SyncingTheSecondTemporary",
                     kOldPair,
                     {{call::sync, "<dir>/pair.db.part", ENOSPC}},
                     "Unable to sync <dir>/pair.db.part: No space left on device",
                     kOldPair,
                     kOldPair},
        fault_case_t{"ClosingTheFirstTemporary",
                     kOldPair,
                     {{call::close, "<dir>/pair.index.next", EIO}},
                     "Unable to close <dir>/pair.index.next: Input/output error",
                     kOldPair,
                     kOldPair},
        fault_case_t{"ClosingTheSecondTemporary",
                     kOldPair,
                     {{call::close, "<dir>/pair.db.part", EDQUOT}},
                     "Unable to close <dir>/pair.db.part: Disk quota exceeded",
                     kOldPair,
                     kOldPair},
        fault_case_t{
            "TheCommittingRename",
            kOldPair,
            {{call::rename, "<dir>/pair.db.part", EIO}},
            "Unable to rename <dir>/pair.db.part to <dir>/pair.db.next: Input/output error",
            kOldPair,
            kOldPair},
        fault_case_t{"OpeningTheDirectoryAfterTheCommit",
                     kOldPair,
                     {{call::open_directory, "<dir>", EMFILE}},
                     "Unable to open directory <dir>: Too many open files",
                     kOldPair,
                     kOldPair},
        fault_case_t{"SyncingTheDirectoryAfterTheCommit",
                     kOldPair,
                     {{call::sync, "<dir>", EIO}},
                     "Unable to sync directory <dir>: Input/output error",
                     kOldPair,
                     kOldPair},
        fault_case_t{"InspectingTheFirstFileAfterTheCommit",
                     kOldPair,
                     {{call::kind_of, "<dir>/pair.index", EACCES, 2}},
                     "Unable to inspect <dir>/pair.index: Permission denied",
                     kOldPair,
                     kOldPair},
        // A sticky directory refuses to replace a file another user owns.
        fault_case_t{"RenamingTheFirstFile",
                     kOldPair,
                     {{call::rename, "<dir>/pair.index.next", EPERM}},
                     "Unable to rename <dir>/pair.index.next to <dir>/pair.index: "
                     "Operation not permitted",
                     kOldPair,
                     kOldPair},
        // The first file is already replaced: the replacement can only be
        // finished.
        fault_case_t{"RenamingTheSecondFile",
                     kOldPair,
                     {{call::rename, "<dir>/pair.db.next", EPERM}},
                     "Unable to rename <dir>/pair.db.next to <dir>/pair.db: "
                     "Operation not permitted",
                     {{"pair.index", "new index"},
                      {"pair.db", "old entries"},
                      {"pair.db.next", "new entries"}},
                     kNewPair},
        fault_case_t{"SyncingTheDirectoryAfterTheRenames",
                     kOldPair,
                     {{call::sync, "<dir>", EIO, 2}},
                     "Unable to sync directory <dir>: Input/output error",
                     kNewPair,
                     kNewPair},
        // Two faults: a removal that fails leaves what the next recovery
        // removes, and never undoes half a commit.
        fault_case_t{"WritingAndThenRemovingTheSecondTemporary",
                     kOldPair,
                     {{call::write, "<dir>/pair.db.part", ENOSPC},
                      {call::unlink, "<dir>/pair.db.part", EIO, 2}},
                     "Unable to write <dir>/pair.db.part: No space left on device",
                     merged(kOldPair, {{"pair.db.part", ""}}),
                     kOldPair},
        fault_case_t{
            "RenamingTheFirstFileAndThenWithdrawing",
            kOldPair,
            {{call::rename, "<dir>/pair.index.next", EPERM},
             {call::unlink, "<dir>/pair.db.next", EIO}},
            "Unable to rename <dir>/pair.index.next to <dir>/pair.index: "
            "Operation not permitted",
            merged(kOldPair, {{"pair.index.next", "new index"}, {"pair.db.next", "new entries"}}),
            kNewPair}),
    [](const ::testing::TestParamInfo<fault_case_t>& info) { return info.param.name; });

class RecoverPairFaultTest : public ::testing::TestWithParam<fault_case_t> {};

TEST_P(RecoverPairFaultTest, ReportsTheFailureAndLeavesTheFilesAsPromised) {
    check_failure(GetParam(), [](const TempDir& dir, file_system& files) {
        recover_pair(dir / "pair.index", dir / "pair.db", files);
    });
}

// Both new files are complete under their .next names while the old pair is untouched, so recovery
// can still go either way.
const files_t kCommitted =
    merged(kOldPair, {{"pair.index.next", "new index"}, {"pair.db.next", "new entries"}});
// The new index already stands beside the old entries. The old index is gone, so only renaming
// pair.db.next can make the pair match again.
const files_t kCommittedFirstRenamed = {
    {"pair.index", "new index"}, {"pair.db", "old entries"}, {"pair.db.next", "new entries"}};

// A replacement committed before a crash, finished by a load or the next dump.
INSTANTIATE_TEST_SUITE_P(
    EachCall, RecoverPairFaultTest,
    ::testing::Values(
        // Nothing is replaced yet: the old pair is whole, and a first file
        // that cannot be replaced must not refuse every later load.
        fault_case_t{"RenamingTheFirstFile",
                     kCommitted,
                     {{call::rename, "<dir>/pair.index.next", EPERM, 0}},
                     "",
                     kOldPair,
                     kOldPair},
        fault_case_t{"RenamingTheFirstFileAndThenWithdrawing",
                     kCommitted,
                     {{call::rename, "<dir>/pair.index.next", EPERM},
                      {call::unlink, "<dir>/pair.db.next", EIO}},
                     "Unable to rename <dir>/pair.index.next to <dir>/pair.index: "
                     "Operation not permitted",
                     kCommitted,
                     kNewPair},
        fault_case_t{"RenamingTheSecondFile",
                     kCommittedFirstRenamed,
                     {{call::rename, "<dir>/pair.db.next", EIO}},
                     "Unable to rename <dir>/pair.db.next to <dir>/pair.db: Input/output error",
                     kCommittedFirstRenamed,
                     kNewPair},
        fault_case_t{"SyncingTheDirectory",
                     kCommitted,
                     {{call::sync, "<dir>", EIO}},
                     "Unable to sync directory <dir>: Input/output error",
                     kNewPair,
                     kNewPair}),
    [](const ::testing::TestParamInfo<fault_case_t>& info) { return info.param.name; });

// A file of the pair that can never be replaced (another user's, in a sticky
// directory) refuses every dump, and leaves the old pair loadable.
TEST(ReplacePairFault, APairThatCannotBeReplacedStaysLoadable) {
    TempDir dir;
    dir.put(kOldPair);
    // An nth of 0 fails this rename in both attempts and also in the recoveries between them,
    // which share this object.
    faulty_file_system files({{call::rename, dir / "pair.index.next", EPERM, 0}});
    // The second round shows that the first refusal left nothing behind that changes the outcome.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_THROW(
            replace_pair(dir / "pair.index", "new index", dir / "pair.db", "new entries", files),
            std::system_error);
        // Must return without throwing although the rename still can't succeed, as a load would
        // need.
        recover_pair(dir / "pair.index", dir / "pair.db", files);
        EXPECT_EQ(dir.contents(), kOldPair);
    }
}

struct eintr_case_t {
    const char* name;
    std::vector<int> errors;  // errno of each failing attempt, before one that succeeds
    // Calls expected in total, the successful or finally failing one included.
    int attempts;
    int result;
    // Compared only when result is negative, so the 0 in the successful rows is not checked.
    int error;
};

TEST(RetryOnEintr, RetriesOnlyInterruptedCalls) {
    for (const eintr_case_t& c :
         {eintr_case_t{"Success", {}, 1, 7, 0},
          eintr_case_t{"Interrupted", {EINTR, EINTR}, 3, 7, 0},
          eintr_case_t{"Failed", {EIO}, 1, -1, EIO},
          eintr_case_t{"InterruptedThenFailed", {EINTR, EIO}, 2, -1, EIO}}) {
        SCOPED_TRACE(c.name);
        int attempts = 0;
        // The lambda plays a system call, failing with each listed errno in turn and then
        // returning 7. For {EINTR, EINTR} it fails at attempts 0 and 1 and succeeds on the third
        // call; for {EINTR, EIO} the retrying must stop at EIO, after 2 calls.
        const int result = retry_on_eintr([&] {
            if (attempts < static_cast<int>(c.errors.size())) {
                // Reads the entry for this attempt before counting it. errno has to be set before
                // -1 is returned, because that is where the retry looks for the reason.
                errno = c.errors[attempts++];
                return -1;
            }
            ++attempts;
            return 7;
        });
        EXPECT_EQ(attempts, c.attempts);
        EXPECT_EQ(result, c.result);
        // A successful call does not reset errno, which may still hold EINTR from an earlier
        // attempt, so it means something only after a failure.
        if (result < 0) {
            EXPECT_EQ(errno, c.error);
        }
    }
}

}  // namespace
