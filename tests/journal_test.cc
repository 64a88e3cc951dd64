// The journal: power lost at every file call of a run of changes, a journal
// damaged at its end or in its middle, and one that cannot be written.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <faiss/Index.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "api/embedding_handlers.h"
#include "api/maintenance_handlers.h"
#include "api/people_handlers.h"
#include "db/journal/journal.h"
#include "db/store/store.h"
#include "temp_dir.h"

namespace {

// Files in memory that keep, through a power loss, only what was synced: a
// file's bytes as of its last sync, a directory's names as of its last sync
// (one directory holds every name). After the number of changing calls it
// was given, the power is gone and every call fails.
class crash_file_system : public file_system {
public:
    struct inode {
        std::string data;
        std::string synced;
    };
    using names_t = std::map<std::string, std::shared_ptr<inode>>;

    explicit crash_file_system(names_t names = {}) : names_(names), durable_(names) {}

    // Changing calls (create, write, sync, truncate, rename, unlink) that
    // succeed before the power goes; negative: no limit.
    void power_for(long calls) { calls_left_ = calls; }
    long changing_calls() const { return changing_calls_; }
    bool power_lost() const { return calls_left_ == 0; }

    // What a restart finds: the synced names with their synced bytes; with
    // torn, each file also keeps the first half of what was appended to it
    // since its last sync, as a crash in mid-write leaves it.
    names_t after_power_loss(bool torn) const {
        names_t image;
        for (const auto& [name, node] : durable_) {
            auto copy = std::make_shared<inode>();
            copy->data = node->synced;
            if (torn && node->data.size() > node->synced.size() &&
                node->data.compare(0, node->synced.size(), node->synced) == 0) {
                const size_t extra = node->data.size() - node->synced.size();
                copy->data = node->data.substr(0, node->synced.size() + extra / 2);
            }
            copy->synced = copy->data;
            image[name] = copy;
        }
        return image;
    }

    std::error_code kind_of(const std::string& path, file_kind& kind) override {
        if (calls_left_ == 0) return lost();
        kind = names_.count(path) ? file_kind::regular : file_kind::absent;
        return {};
    }
    std::error_code create_new(const std::string& path, int& fd) override {
        if (const auto error = spend()) return error;
        if (names_.count(path)) return std::make_error_code(std::errc::file_exists);
        names_[path] = std::make_shared<inode>();
        fd = open(names_[path], false);
        return {};
    }
    std::error_code open_directory(const std::string&, int& fd) override {
        if (calls_left_ == 0) return lost();
        fd = open(nullptr, false);
        return {};
    }
    std::error_code write(int fd, const char* data, size_t size, size_t& written) override {
        if (const auto error = spend()) return error;
        open_file& file = fds_.at(fd);
        file.node->data.append(data, size);
        written = size;
        return {};
    }
    std::error_code sync(int fd) override {
        if (const auto error = spend()) return error;
        open_file& file = fds_.at(fd);
        if (file.node) {
            file.node->synced = file.node->data;
        } else {
            durable_ = names_;
        }
        return {};
    }
    std::error_code sync_data(int fd) override { return sync(fd); }
    std::error_code close(int fd) override {
        fds_.erase(fd);
        return calls_left_ == 0 ? lost() : std::error_code();
    }
    std::error_code rename(const std::string& from, const std::string& to) override {
        if (const auto error = spend()) return error;
        if (!names_.count(from)) return std::make_error_code(std::errc::no_such_file_or_directory);
        names_[to] = names_[from];
        names_.erase(from);
        return {};
    }
    std::error_code unlink(const std::string& path) override {
        if (const auto error = spend()) return error;
        if (!names_.erase(path)) return std::make_error_code(std::errc::no_such_file_or_directory);
        return {};
    }
    std::error_code open_for_reading(const std::string& path, int& fd) override {
        if (calls_left_ == 0) return lost();
        if (!names_.count(path)) return std::make_error_code(std::errc::no_such_file_or_directory);
        fd = open(names_[path], false);
        return {};
    }
    std::error_code open_for_appending(const std::string& path, int& fd) override {
        if (calls_left_ == 0) return lost();
        if (!names_.count(path)) return std::make_error_code(std::errc::no_such_file_or_directory);
        fd = open(names_[path], true);
        return {};
    }
    std::error_code read(int fd, char* data, size_t size, size_t& got) override {
        if (calls_left_ == 0) return lost();
        open_file& file = fds_.at(fd);
        got = std::min(size, file.node->data.size() - std::min(file.pos, file.node->data.size()));
        std::memcpy(data, file.node->data.data() + file.pos, got);
        file.pos += got;
        return {};
    }
    std::error_code read_at(int fd, uint64_t offset, char* data, size_t size,
                            size_t& got) override {
        if (calls_left_ == 0) return lost();
        const std::string& bytes = fds_.at(fd).node->data;
        const size_t from = static_cast<size_t>(std::min<uint64_t>(offset, bytes.size()));
        got = std::min(size, bytes.size() - from);
        std::memcpy(data, bytes.data() + from, got);
        return {};
    }
    std::error_code size_of(int fd, size_t& size, bool& regular) override {
        if (calls_left_ == 0) return lost();
        size = fds_.at(fd).node->data.size();
        regular = true;
        return {};
    }
    std::error_code truncate(int fd, size_t size) override {
        if (const auto error = spend()) return error;
        fds_.at(fd).node->data.resize(size);
        return {};
    }

private:
    struct open_file {
        std::shared_ptr<inode> node;  // null: the directory
        size_t pos = 0;
    };

    static std::error_code lost() { return std::make_error_code(std::errc::io_error); }

    std::error_code spend() {
        if (calls_left_ == 0) return lost();
        if (calls_left_ > 0) --calls_left_;
        ++changing_calls_;
        return {};
    }

    int open(std::shared_ptr<inode> node, bool) {
        fds_[next_fd_] = {std::move(node), 0};
        return next_fd_++;
    }

    names_t names_;
    names_t durable_;
    std::map<int, open_file> fds_;
    int next_fd_ = 3;
    long calls_left_ = -1;
    long changing_calls_ = 0;
};

// What clients can see of the store: every entry and how many are searchable.
struct state_t {
    std::vector<std::string> metas;
    embedding_t values;
    long indexed;  // -1: no index

    bool operator==(const state_t& other) const {
        return metas == other.metas && values == other.values && indexed == other.indexed;
    }
};

std::ostream& operator<<(std::ostream& out, const state_t& state) {
    out << "indexed " << state.indexed << ", tags";
    for (const std::string& meta : state.metas) out << " '" << meta << "'";
    return out;
}

state_t current_state() {
    reader_lock lock(db_mutex);
    return {dbmeta, db, faiss_db ? static_cast<long>(faiss_db->ntotal) : -1};
}

// The state a service has before it opens its data home.
void start_up_state() {
    mutex_lock lock(db_mutex);
    clear_db();
    insert_db(embedding_t(dim, 0.5f), "");
    init_faiss_db();
}

json_t save(const std::string& tag, float value) {
    return save_embedding({{"embedding", embedding_t(dim, value)}, {"meta", tag}});
}

const std::string home = "/vistrel-mem/v";

// Changes of every kind, each through its handler as a request makes it;
// each returns whether its reply acknowledged it.
const std::vector<std::function<bool()>> steps = {
    [] { return !save("a", 1).contains("error"); },
    [] {
        return !save_embedding({{"embeddings", {embedding_t(dim, 2), embedding_t(dim, 3)}},
                                {"metas", {"b", "c"}}})
                    .contains("error");
    },
    [] {
        return reindex({}) == json_t{{"message", "ok"}};
    },
    [] { return !save("d", 4).contains("error"); },
    [] {
        return dump_database({{"filename", home}}).value("message", "") == "ok";
    },
    [] { return !save("e", 5).contains("error"); },
    [] {
        return dump_database({{"filename", "/vistrel-mem/other"}}).value("message", "") == "ok";
    },
    [] {
        return clear_database({}) == json_t{{"message", "ok"}};
    },
    [] {
        return reindex({}) == json_t{{"message", "ok"}};
    },  // a placeholder again
    [] { return !save("f", 6).contains("error"); },
    [] {
        return load_database({{"filename", "/vistrel-mem/other"}}).value("message", "") == "ok";
    },
    [] { return !save("g", 7).contains("error"); },
    [] {
        return dump_database({{"filename", "/vistrel-mem/./v"}}).value("message", "") == "ok";
    },
    [] { return !save("h", 8).contains("error"); },
    [] {
        return set_meta({{"index", 1u}, {"meta", "g2"}}) == json_t{{"message", "ok"}};
    },
    [] {
        return rename_meta({{"from", "h"}, {"to", "g2"}}) == json_t{{"renamed", 1}};
    },
    [] {
        return delete_embeddings({{"indices", {0u, 2u}}}).value("deleted", 0) == 2;
    },
    [] { return !save("j", 10).contains("error"); },
    [] {
        return delete_embeddings({{"meta", "g2"}}).value("deleted", 0) == 2;
    },
    [] {
        return clear_database({}) == json_t{{"message", "ok"}};
    },
    [] { return !save("i", 9).contains("error"); },
};

// Runs the steps until one fails. Returns the state after each acknowledged
// step (the first: before any) and, when a step failed, the state in memory
// after it, which the journal may or may not have kept.
struct run_t {
    std::vector<state_t> states;
    size_t acknowledged = 0;
};

run_t run_steps() {
    run_t run{{current_state()}, 0};
    for (const auto& step : steps) {
        bool ok = false;
        try {
            ok = step();
        } catch (const std::exception&) {
        }
        run.states.push_back(current_state());
        if (!ok) break;
        ++run.acknowledged;
    }
    return run;
}

// Closes the data home before the file system it uses goes.
struct closes_data_home {
    ~closes_data_home() { close_data_home(); }
};

class JournalTest : public ::testing::Test {
protected:
    void TearDown() override { close_data_home(); }
};

// The power goes after each changing call in turn, the unsynced bytes lost or
// half written; the restart must find the state of the last acknowledged
// change, or of the one under way, and nothing applied twice.
TEST_F(JournalTest, PowerLostAtEveryCallKeepsEveryAcknowledgedChangeOnce) {
    long total_calls = 0;
    {
        crash_file_system files;
        closes_data_home closes;
        start_up_state();
        open_data_home(home, files);
        ASSERT_EQ(run_steps().acknowledged, steps.size()) << "a step failed without a crash";
        total_calls = files.changing_calls();
        close_data_home();
    }
    ASSERT_GT(total_calls, 60);
    for (long calls = 0; calls <= total_calls; ++calls) {
        for (bool torn : {false, true}) {
            SCOPED_TRACE("power lost after " + std::to_string(calls) + " calls" +
                         (torn ? ", unsynced bytes half written" : ""));
            crash_file_system files;
            closes_data_home closes;
            files.power_for(calls);
            start_up_state();
            // Before the data home is open nothing is acknowledged.
            run_t run{{current_state()}, 0};
            try {
                open_data_home(home, files);
                run = run_steps();
            } catch (const std::exception&) {
            }
            ASSERT_TRUE(files.power_lost() || calls == total_calls);
            close_data_home();

            crash_file_system restarted(files.after_power_loss(torn));
            closes_data_home closes_restarted;
            start_up_state();
            try {
                open_data_home(home, restarted);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "restart refused: " << e.what();
                continue;
            }
            const state_t found = current_state();
            EXPECT_TRUE(found == run.states[run.acknowledged] || found == run.states.back())
                << "after " << run.acknowledged << " acknowledged steps found " << found
                << "; expected " << run.states[run.acknowledged];
            close_data_home();
        }
    }
}

// A journal written by a real run, then damaged.
class DamagedJournalTest : public JournalTest {
protected:
    void SetUp() override {
        start_up_state();
        open_data_home(base());
        for (int i = 1; i <= 3; ++i)
            ASSERT_FALSE(save("tag" + std::to_string(i), i).contains("error"));
        close_data_home();
        bytes_ = read(base() + ".journal");
        pair_ = {read(base() + ".index"), read(base() + ".db")};
    }

    std::string base() const { return dir_ / "v"; }

    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // The pair too: a start may have checkpointed it.
    void write_journal(const std::string& bytes) const {
        std::ofstream(base() + ".journal", std::ios::binary | std::ios::trunc) << bytes;
        std::ofstream(base() + ".index", std::ios::binary | std::ios::trunc) << pair_[0];
        std::ofstream(base() + ".db", std::ios::binary | std::ios::trunc) << pair_[1];
    }

    // Offsets of the records after the header, and the end.
    std::vector<size_t> record_offsets() const {
        std::vector<size_t> offsets;
        size_t pos = 8;
        while (pos < bytes_.size()) {
            offsets.push_back(pos);
            uint32_t length;
            std::memcpy(&length, bytes_.data() + pos, 4);
            pos += journal_frame_bytes + length;
        }
        return offsets;
    }

    TempDir dir_;
    std::string bytes_;
    std::array<std::string, 2> pair_;
};

// A record as the journal frames it.
std::string framed_record(record_type type, const std::string& payload) {
    const auto crc = [](const std::string& bytes) {
        return static_cast<uint32_t>(
            crc32_z(0, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    };
    const auto u32 = [](uint32_t value) { return std::string(reinterpret_cast<char*>(&value), 4); };
    std::string head = u32(static_cast<uint32_t>(payload.size()));
    head.push_back(static_cast<char>(type));
    return head + u32(crc(head)) + u32(crc(payload)) + payload;
}

TEST_F(DamagedJournalTest, DamageKeepsEverythingBeforeItAndSetsTheRestAside) {
    const std::vector<size_t> at = record_offsets();
    ASSERT_EQ(at.size(), 4u);  // the header and three saves
    const size_t last = at[3];
    struct damage_case_t {
        const char* name;
        std::string bytes;
        size_t tags_kept;  // saves replayed; SIZE_MAX: the start is refused
        size_t offset;     // where the damage is
        bool set_aside;    // the bytes from offset on are kept in a file of their own
    };
    std::string flipped_middle = bytes_;
    flipped_middle[at[2] + journal_frame_bytes + 7] ^= 0x20;
    std::string flipped_last = bytes_;
    flipped_last[last + journal_frame_bytes + 7] ^= 0x20;
    std::string flipped_frame = bytes_;
    flipped_frame[at[2] + 1] ^= 0x01;
    std::string bad_magic = bytes_;
    bad_magic[0] = 'X';
    // A power loss after the last two saves were written but not synced, the
    // disk having written the last one and not the one before.
    std::string reordered = bytes_;
    std::fill(reordered.begin() + static_cast<std::ptrdiff_t>(at[2]),
              reordered.begin() + static_cast<std::ptrdiff_t>(last), '\0');
    // A whole record that counts 300 million entries and holds none.
    const std::string overcounted =
        bytes_.substr(0, at[1]) +
        framed_record(record_type::entries_deleted, std::string("\x00\xa3\xe1\x11", 4));
    const damage_case_t cases[] = {
        {"whole", bytes_, 3, 0, false},
        {"last record cut in its payload", bytes_.substr(0, last + 40), 2, last, false},
        {"last record cut in its frame", bytes_.substr(0, last + 5), 2, last, false},
        {"zero bytes after the last record", bytes_ + std::string(4096, '\0'), 3, 0, false},
        {"last record's payload flipped", flipped_last, 2, last, false},
        {"middle record's payload flipped", flipped_middle, 1, at[2], true},
        {"middle record's length flipped", flipped_frame, 1, at[2], true},
        {"an unsynced batch written out of order", reordered, 1, at[2], true},
        {"garbage after the last record", bytes_ + "garbage that is no record", 3, bytes_.size(),
         true},
        {"a record that counts more than it holds", overcounted, SIZE_MAX, at[1], false},
        {"not a journal", bad_magic, SIZE_MAX, 0, false},
    };
    for (const damage_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        write_journal(c.bytes);
        const std::string aside = base() + ".journal.damaged-at-" + std::to_string(c.offset);
        std::filesystem::remove(aside);
        start_up_state();
        if (c.tags_kept == SIZE_MAX) {
            try {
                open_data_home(base());
                ADD_FAILURE() << "the start was not refused";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find("the journal " + base() +
                                                     ".journal is damaged at offset " +
                                                     std::to_string(c.offset) + ":"),
                          std::string::npos)
                    << e.what();
            }
            EXPECT_EQ(read(base() + ".journal"), c.bytes) << "a refused journal was changed";
            continue;
        }
        open_data_home(base());
        EXPECT_EQ(current_state().metas.size(), 1 + c.tags_kept);
        if (c.set_aside) {
            EXPECT_EQ(read(aside), c.bytes.substr(c.offset));
        } else {
            EXPECT_FALSE(std::filesystem::exists(aside));
        }
        // What follows the cut must be found by the next start.
        ASSERT_FALSE(save("after", 42).contains("error"));
        close_data_home();
        start_up_state();
        open_data_home(base());
        const state_t found = current_state();
        ASSERT_EQ(found.metas.size(), 2 + c.tags_kept);
        EXPECT_EQ(found.metas.back(), "after");
        close_data_home();
    }
}

TEST_F(DamagedJournalTest, AJournalWithoutItsPairRefusesTheStart) {
    std::remove((base() + ".index").c_str());
    std::remove((base() + ".db").c_str());
    start_up_state();
    EXPECT_THROW(open_data_home(base()), std::runtime_error);
    EXPECT_EQ(read(base() + ".journal"), bytes_);
}

TEST_F(JournalTest, AJournalLongerThanItsPairIsCheckpointedAtStart) {
    TempDir dir;
    closes_data_home closes;
    start_up_state();
    open_data_home(dir / "v");
    for (int i = 1; i <= 8; ++i) ASSERT_FALSE(save("t" + std::to_string(i), i).contains("error"));
    const state_t saved = current_state();
    close_data_home();
    const auto size_of = [&dir](const std::string& name) {
        return std::filesystem::file_size(dir / name);
    };
    ASSERT_GT(size_of("v.journal"), size_of("v.index") + size_of("v.db"));
    for (int start = 0; start < 2; ++start) {
        start_up_state();
        open_data_home(dir / "v");
        EXPECT_EQ(current_state(), saved);
        EXPECT_LT(size_of("v.journal"), size_of("v.index") + size_of("v.db"));
        close_data_home();
    }
}

// The journal outgrows its bound while changes go on: a thread checkpoints
// it, and a restart finds every change.
TEST_F(JournalTest, AJournalThatOutgrowsItsBoundIsCheckpointedWhileServing) {
    TempDir dir;
    closes_data_home closes;
    start_up_state();
    journal_options_t options;
    options.checkpoint_floor_bytes = uint64_t{16} * 1024;
    open_data_home(dir / "v", posix_file_system(), options);
    ASSERT_FALSE(save("a", 1).contains("error"));
    const auto journal_size = [&dir] { return std::filesystem::file_size(dir / "v.journal"); };
    const auto bound = std::max<uintmax_t>(
        options.checkpoint_floor_bytes,
        std::filesystem::file_size(dir / "v.index") + std::filesystem::file_size(dir / "v.db"));
    uintmax_t largest = 0;
    bool shrank = false;
    std::string tag = "a";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!shrank && std::chrono::steady_clock::now() < deadline) {
        const std::string next = tag == "a" ? "b" : "a";
        ASSERT_EQ(rename_meta({{"from", tag}, {"to", next}}), json_t({{"renamed", 1}}));
        tag = next;
        const uintmax_t size = journal_size();
        shrank = size < largest;
        largest = std::max(largest, size);
    }
    ASSERT_TRUE(shrank) << "the journal grew to " << largest << " bytes, bound " << bound;
    EXPECT_GE(largest, bound);
    const state_t saved = current_state();
    close_data_home();
    start_up_state();
    open_data_home(dir / "v");
    EXPECT_EQ(current_state(), saved);
}

// A journal that cannot be synced: the change is not acknowledged, later
// changes are refused, and a checkpoint mends it.
class failing_sync : public file_system_wrapper {
public:
    failing_sync() : file_system_wrapper(posix_file_system()) {}
    std::error_code sync(int fd) override {
        if (fail) return std::make_error_code(std::errc::no_space_on_device);
        return file_system_wrapper::sync(fd);
    }
    std::error_code sync_data(int fd) override {
        if (fail) return std::make_error_code(std::errc::no_space_on_device);
        return file_system_wrapper::sync_data(fd);
    }
    bool fail = false;
};

TEST_F(JournalTest, AJournalThatCannotBeSyncedRefusesChangesUntilACheckpoint) {
    TempDir dir;
    failing_sync files;
    closes_data_home closes;
    start_up_state();
    open_data_home(dir / "v", files);
    const state_t before = current_state();
    const auto journal_size = [&dir] { return std::filesystem::file_size(dir / "v.journal"); };
    const auto size_before = journal_size();
    files.fail = true;
    const json_t failed = save("lost", 1);
    const json_t failure = {{"error", "Unable to write the journal " + (dir / "v") +
                                          ".journal: No space left on device"}};
    EXPECT_EQ(failed, failure);
    EXPECT_EQ(current_state(), before) << "a change the journal lacks is seen";
    EXPECT_EQ(journal_size(), size_before) << "a record never synced stays in the journal";
    const json_t refused = save("refused", 2);
    EXPECT_NE(refused.value("error", "").find("changes are refused until a dump"),
              std::string::npos)
        << refused;
    EXPECT_EQ(current_state(), before);
    EXPECT_THROW(checkpoint(), std::system_error);
    files.fail = false;
    EXPECT_GT(checkpoint(), 0u);
    ASSERT_FALSE(save("kept", 3).contains("error"));
    close_data_home();
    start_up_state();
    open_data_home(dir / "v");
    EXPECT_EQ(current_state().metas, (std::vector<std::string>{"", "kept"}));
}

// Saves from many threads share writes and syncs, and one sync fails among
// them: every save acknowledged is in the store at the index its reply gave,
// no save that failed is, and a restart finds the store as it was.
class sync_failing_once : public file_system_wrapper {
public:
    explicit sync_failing_once(int failing)
        : file_system_wrapper(posix_file_system()), left_(failing) {}
    std::error_code sync_data(int fd) override {
        if (--left_ == 0) return std::make_error_code(std::errc::io_error);
        return file_system_wrapper::sync_data(fd);
    }

private:
    std::atomic<int> left_;
};

TEST_F(JournalTest, ConcurrentSavesAroundAFailedSyncAreAcknowledgedExactlyAsKept) {
    constexpr int threads = 8;
    constexpr int saves_each = 5;
    for (int failing : {1, 3, 6}) {
        SCOPED_TRACE("sync " + std::to_string(failing) + " fails");
        TempDir dir;
        sync_failing_once files(failing);
        closes_data_home closes;
        start_up_state();
        open_data_home(dir / "v", files);
        std::vector<std::vector<json_t>> replies(threads);
        std::vector<std::thread> savers;
        for (int t = 0; t < threads; ++t) {
            savers.emplace_back([t, &replies] {
                for (int i = 0; i < saves_each; ++i) {
                    replies[t].push_back(save("t" + std::to_string(t) + "-" + std::to_string(i),
                                              static_cast<float>(t * saves_each + i)));
                }
            });
        }
        for (std::thread& saver : savers) saver.join();
        const state_t kept = current_state();
        size_t acknowledged = 0;
        size_t failed = 0;
        for (int t = 0; t < threads; ++t) {
            for (int i = 0; i < saves_each; ++i) {
                const json_t& reply = replies[t][i];
                const std::string tag = "t" + std::to_string(t) + "-" + std::to_string(i);
                if (reply.contains("error")) {
                    ++failed;
                    EXPECT_FALSE(reply.contains("index")) << reply;
                    EXPECT_EQ(std::count(kept.metas.begin(), kept.metas.end(), tag), 0) << tag;
                    continue;
                }
                ++acknowledged;
                const size_t index = reply.at("index").get<size_t>();
                ASSERT_LT(index, kept.metas.size()) << reply;
                EXPECT_EQ(kept.metas[index], tag);
                EXPECT_EQ(kept.values[index * dim], static_cast<float>(t * saves_each + i));
            }
        }
        EXPECT_GT(failed, 0u);
        EXPECT_EQ(kept.metas.size(), 1 + acknowledged);
        close_data_home();
        start_up_state();
        open_data_home(dir / "v");
        EXPECT_EQ(current_state(), kept);
        close_data_home();
    }
}

// A checkpoint that replaced the pair but could not start the new journal:
// the journal in use extends the old pair, so a change recorded in it would
// be set aside with it at the next start.
class failing_new_journal : public file_system_wrapper {
public:
    failing_new_journal() : file_system_wrapper(posix_file_system()) {}
    std::error_code create_new(const std::string& path, int& fd) override {
        const std::string suffix = ".journal.next";
        if (fail && path.size() > suffix.size() &&
            path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
            return std::make_error_code(std::errc::no_space_on_device);
        return file_system_wrapper::create_new(path, fd);
    }
    bool fail = false;
};

TEST_F(JournalTest, ACheckpointThatCannotStartItsJournalRefusesChangesUntilOneSucceeds) {
    TempDir dir;
    failing_new_journal files;
    closes_data_home closes;
    start_up_state();
    open_data_home(dir / "v", files);
    ASSERT_FALSE(save("before", 1).contains("error"));
    files.fail = true;
    EXPECT_THROW(checkpoint(), std::system_error);
    const json_t refused = save("refused", 2);
    EXPECT_NE(refused.value("error", "").find("changes are refused until a dump"),
              std::string::npos)
        << refused;
    files.fail = false;
    EXPECT_GT(checkpoint(), 0u);
    ASSERT_FALSE(save("after", 3).contains("error"));
    close_data_home();
    start_up_state();
    open_data_home(dir / "v");
    EXPECT_EQ(current_state().metas, (std::vector<std::string>{"", "before", "after"}));
}

}  // namespace
