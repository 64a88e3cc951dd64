// A dump against the handlers that run beside it: searches are answered while
// a dump is inside its write and a change waits for it, and the pair holds
// the store as it was when the dump began.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "api/embedding_handlers.h"
#include "api/maintenance_handlers.h"
#include "db/files/db_files.h"
#include "db/store/store.h"
#include "embedding_from.h"
#include "temp_dir.h"

namespace {

// Holds the first sync() (the dump's index file, written whole) until
// released.
class held_sync_file_system : public file_system_wrapper {
public:
    held_sync_file_system() : file_system_wrapper(posix_file_system()) {}

    std::error_code sync(int fd) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!entered_) {
            entered_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
        }
        lock.unlock();
        return file_system_wrapper::sync(fd);
    }

    void wait_until_entered() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return entered_; });
    }

    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

json_t saving(float seed, const std::string& tag) {
    return {{"embedding", embedding_from(seed)}, {"meta", tag}};
}

// Long enough for a search of three entries on any machine; the search waits
// without end when it is held up behind the dump.
constexpr auto search_allowance = std::chrono::seconds(20);
// Time for the change to reach its lock; if it has not, the test asserts less
// but still nothing false.
constexpr auto change_start = std::chrono::milliseconds(300);

TEST(DumpConcurrency, SearchesAreAnsweredWhileAChangeWaitsForADump) {
    TempDir dir;
    clear_database({});
    for (float seed : {1.0f, 2.0f, 3.0f}) save_embedding(saving(seed, "e" + std::to_string(seed)));
    reindex({});

    held_sync_file_system files;
    const std::string base = dir / "pair";
    std::thread dump([&] { write_db_to_file(base, files); });
    files.wait_until_entered();

    std::future<json_t> saved =
        std::async(std::launch::async, [] { return save_embedding(saving(4.0f, "late")); });
    std::this_thread::sleep_for(change_start);
    std::future<json_t> found = std::async(std::launch::async, [] {
        return search_embedding({{"embedding", embedding_from(2.0f)}});
    });
    const bool answered = found.wait_for(search_allowance) == std::future_status::ready;
    EXPECT_TRUE(answered) << "a search waited for the dump";
    EXPECT_EQ(saved.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "a change went on during the dump";

    files.release();
    dump.join();
    EXPECT_EQ(found.get()["index"], 1);
    EXPECT_EQ(saved.get(), json_t({{"index", 3}}));

    // The pair is the store as the dump began: the late entry is not in it.
    read_db_from_file(base);
    const json_t late = get_embedding({{"index", 3}});
    EXPECT_TRUE(late.contains("error")) << late;
    EXPECT_EQ(get_embedding({{"index", 2}})["meta"], "e3.000000");
    EXPECT_EQ(search_embedding({{"embedding", embedding_from(3.0f)}})["distance"], 0.0);
}

}  // namespace
