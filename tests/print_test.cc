// /print_database on a store larger than one piece: the table is the one the
// stream formatting of earlier builds wrote, byte for byte, and the print
// holds a few rows at a time, not the table; changes that remove entries wait
// for it, while searches and appends go on.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <future>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "api/embedding_handlers.h"
#include "api/maintenance_handlers.h"
#include "counting_allocator.h"
#include "db/store/store.h"
#include "embedding_from.h"

namespace {

// The table as a stream with fill '0', a first field width of 6 and
// precision 5 formats it.
std::string stream_table(const embedding_t& values) {
    std::ostringstream out;
    out << "\nDB Contents; Each row is an embedding\n";
    out.fill('0');
    out.width(6);
    out.precision(5);
    for (size_t i = 0; i < values.size() / dim; ++i) {
        for (int j = 0; j < dim; ++j) out << static_cast<double>(values[i * dim + j]) << "  ";
        out << '\n';
    }
    out.put('\n');
    return out.str();
}

// Values of every kind the table meets: signs, zeros, subnormals, the
// largest floats, and numbers around each switch between fixed and
// scientific notation or in the number of digits shown.
embedding_t values_of_every_kind(size_t rows) {
    embedding_t values = {0.0f,    -0.0f,        1.0f,      -1.0f,  0.5f,        -2.0f,
                          1e-45f,  -1.2e-38f,    3.4e38f,   -3e38f, 99999.5f,    100000.0f,
                          0.0001f, 0.000099999f, 123456.0f, 1e-07f, 0.33333334f, 9.99995f};
    std::mt19937 bits(11);
    std::uniform_real_distribution<float> moderate(-3.0f, 3.0f);
    while (values.size() < rows * dim) {
        if (values.size() % 3 == 0) {
            values.push_back(moderate(bits));
        } else {
            const uint32_t word = bits();
            float value;
            std::memcpy(&value, &word, sizeof value);
            if (std::isfinite(value)) values.push_back(value);
        }
    }
    values.resize(rows * dim);
    return values;
}

void set_store(const embedding_t& values) {
    mutex_lock lock(db_mutex);
    clear_db();
    db = values;
    for (size_t i = 0; i < values.size() / dim; ++i) {
        dbids.push_back(static_cast<int64_t>(i));
        dbmeta.emplace_back();
    }
}

// Standard output into a string for the test's length.
class captured_output {
public:
    explicit captured_output(std::streambuf* into) : old_(std::cout.rdbuf(into)) {}
    ~captured_output() { std::cout.rdbuf(old_); }
    captured_output(const captured_output&) = delete;
    captured_output& operator=(const captured_output&) = delete;

private:
    std::streambuf* old_;
};

// Counts what it is given, keeping none of it but the start.
class counting_buffer : public std::streambuf {
public:
    std::string start;
    size_t bytes = 0;

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        const auto kept = std::min<size_t>(static_cast<size_t>(count), 4096 - start.size());
        start.append(data, kept);
        bytes += static_cast<size_t>(count);
        return count;
    }
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            const char byte = traits_type::to_char_type(c);
            xsputn(&byte, 1);
        }
        return traits_type::not_eof(c);
    }
};

TEST(Print, TableIsWhatTheStreamWroteForEveryKindOfValue) {
    const embedding_t values = values_of_every_kind(300);
    set_store(values);
    std::stringstream out;
    {
        captured_output capture(out.rdbuf());
        EXPECT_EQ(print_database({}), json_t({{"message", "ok"}}));
    }
    EXPECT_EQ(out.str(), stream_table(values));
    // So is the table of an empty store.
    set_store({});
    std::stringstream empty;
    {
        captured_output capture(empty.rdbuf());
        print_database({});
    }
    EXPECT_EQ(empty.str(), stream_table({}));
}

TEST(Print, HoldsAFewRowsNotTheTable) {
    if (!counting_allocations) GTEST_SKIP() << "the sanitizer's runtime owns operator new";
    const size_t rows = 20000;  // a table of about 30 MB
    const embedding_t values = values_of_every_kind(rows);
    set_store(values);
    counting_buffer out;
    size_t peak = 0;
    {
        captured_output capture(&out);
        const size_t before = bytes_in_use.load();
        peak_bytes = before;
        print_database({});
        peak = peak_bytes.load() - before;
    }
    const std::string first_rows =
        stream_table(embedding_t(values.begin(), values.begin() + 8 * dim));
    EXPECT_EQ(out.start, first_rows.substr(0, out.start.size()));
    EXPECT_GT(out.bytes, 20 * 1024 * 1024u);
    EXPECT_LT(peak, 256 * 1024u) << "for a table of " << out.bytes << " bytes";
}

// Holds its first write (the print's, a table of one piece) until released,
// as a console that stops reading; later writes go through.
class held_buffer : public std::streambuf {
public:
    std::string table;

    void wait_until_written() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !table.empty(); });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!table.empty()) return count;
        table.assign(data, static_cast<size_t>(count));
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        return count;
    }
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    int sync() override { return 0; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
};

TEST(Print, RemovalsWaitForAPrintWhileSearchesAndAppendsGoOn) {
    embedding_t values;
    for (int i = 0; i < 30; ++i) {
        const embedding_t row = embedding_from(static_cast<float>(i));
        values.insert(values.end(), row.begin(), row.end());
    }
    set_store(values);
    reindex({});
    held_buffer out;
    captured_output capture(&out);
    std::future<json_t> printed = std::async(std::launch::async, [] { return print_database({}); });
    out.wait_until_written();

    std::future<json_t> cleared = std::async(std::launch::async, [] { return clear_database({}); });
    EXPECT_EQ(search_embedding({{"embedding", embedding_from(1.0f)}}).count("index"), 1u);
    EXPECT_EQ(save_embedding({{"embedding", embedding_from(1.0f)}, {"meta", "late"}}),
              json_t({{"index", 30}}));
    EXPECT_EQ(cleared.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

    out.release();
    EXPECT_EQ(printed.get(), json_t({{"message", "ok"}}));
    EXPECT_EQ(cleared.get(), json_t({{"message", "ok"}}));
    // The entries present when the print began, not the one saved during it.
    EXPECT_EQ(out.table, stream_table(values));
}

}  // namespace
