#include "db/db_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <dlib/serialize.h>
#include <faiss/Index.h>
#include <faiss/impl/io.h>
#include <faiss/index_io.h>
#include <nlohmann/json.hpp>

#include "db/durable_pair.h"
#include "db/index_check.h"
#include "db/store.h"

std::mutex files_mutex;

namespace {

struct entries_t {
    embedding_t db;
    std::vector<int64_t> dbids;
    std::vector<std::string> dbmeta;
};

// faiss's writer and reader over a std::string, without the copy that its
// vector-backed ones make of a whole index.
struct string_index_writer : faiss::IOWriter {
    std::string bytes;
    size_t operator()(const void* ptr, size_t size, size_t nitems) override {
        bytes.append(static_cast<const char*>(ptr), size * nitems);
        return nitems;
    }
};

struct string_index_reader : faiss::IOReader {
    explicit string_index_reader(const std::string& source) : bytes(source) {}
    size_t operator()(void* ptr, size_t size, size_t nitems) override {
        if (size == 0) return 0;
        const size_t items = std::min(nitems, (bytes.size() - pos) / size);
        std::memcpy(ptr, bytes.data() + pos, items * size);
        pos += items * size;
        return items;
    }
    const std::string& bytes;
    size_t pos = 0;
};

std::string index_bytes_of(const faiss::Index& index) {
    string_index_writer writer;
    faiss::write_index(&index, &writer);
    return std::move(writer.bytes);
}

// The entries file in dlib's serialisation, written and read here directly:
// through iostreams it ran at about 70 MB/s. An integer is a control byte
// (its byte count, 0x80 for a negative value) and that many bytes of its
// magnitude, least significant first; a float is dlib's float_details, its
// mantissa and exponent as two such integers; a vector or a string is its
// element count and then its elements.
class entries_writer {
public:
    explicit entries_writer(size_t capacity) { bytes_.reserve(capacity); }

    void put_unsigned(uint64_t value) { put_magnitude(value, 0); }

    void put_signed(int64_t value) {
        const bool negative = value < 0;
        const uint64_t magnitude =
            negative ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        put_magnitude(magnitude, negative ? 0x80 : 0);
    }

    void put_float(float value) {
        const dlib::float_details details(value);
        put_signed(details.mantissa);
        put_signed(details.exponent);
    }

    void put_string(const std::string& text) {
        put_unsigned(text.size());
        bytes_.append(text);
    }

    std::string take() { return std::move(bytes_); }

private:
    void put_magnitude(uint64_t magnitude, unsigned char sign) {
        char buffer[9];
        unsigned char size = 0;
        do {
            buffer[++size] = static_cast<char>(magnitude & 0xFF);
            magnitude >>= 8;
        } while (magnitude != 0);
        buffer[0] = static_cast<char>(size | sign);
        bytes_.append(buffer, size + 1u);
    }

    std::string bytes_;
};

std::string entries_bytes_of(const embedding_t& values, const std::vector<int64_t>& ids,
                             const std::vector<std::string>& tags) {
    size_t tag_bytes = 0;
    for (const std::string& tag : tags) tag_bytes += tag.size() + 9;
    // A float takes at most 9 + 3 bytes, an id 9.
    entries_writer out(values.size() * 12 + ids.size() * 9 + tag_bytes + 27);
    out.put_unsigned(values.size());
    for (float value : values) out.put_float(value);
    out.put_unsigned(ids.size());
    for (int64_t id : ids) out.put_signed(id);
    out.put_unsigned(tags.size());
    for (const std::string& tag : tags) out.put_string(tag);
    return out.take();
}

// Every integer takes at least two bytes (control byte and one byte of
// magnitude), so a float at least four. Counts are checked against these
// before anything is allocated for them.
constexpr size_t least_integer_bytes = 2;
constexpr size_t least_float_bytes = 2 * least_integer_bytes;

class entries_reader {
public:
    entries_reader(const std::string& bytes, const std::string& path)
        : bytes_(bytes), path_(path) {}

    void start_object(const char* which) { which_ = which; }

    size_t left() const { return bytes_.size() - pos_; }

    uint64_t get_unsigned() {
        const auto control = next_byte();
        // dlib ignores three reserved bits of an unsigned integer's control byte.
        const unsigned size = control & 0x8F;
        return get_magnitude(size, 8);
    }

    template <typename T>
    T get_signed() {
        const auto control = next_byte();
        const uint64_t magnitude = get_magnitude(control & 0x0F, sizeof(T));
        // As dlib does: the magnitude's bytes fill a T, which is then negated.
        const auto value = static_cast<T>(magnitude);
        return (control & 0x80) != 0 ? static_cast<T>(uint64_t{0} - static_cast<uint64_t>(value))
                                     : value;
    }

    float get_float() {
        // dlib's older text format for floats sets one of these bits; this
        // service never wrote it.
        if (pos_ < bytes_.size() && (static_cast<unsigned char>(bytes_[pos_]) & 0x70) != 0) {
            fail("a value is not in dlib's binary format");
        }
        const auto mantissa = get_signed<int64_t>();
        const auto exponent = get_signed<int16_t>();
        return static_cast<float>(dlib::float_details(mantissa, exponent));
    }

    const char* take(size_t count) {
        if (count > left()) fail("it ends inside a tag");
        const char* first = bytes_.data() + pos_;
        pos_ += count;
        return first;
    }

    // Each of count elements takes at least least_bytes.
    void require_room_for(uint64_t count, size_t least_bytes) {
        if (count > left() / least_bytes) {
            fail("a length of " + std::to_string(count) + " is more than the " +
                 std::to_string(left()) + " bytes left in the file can hold");
        }
    }

    [[noreturn]] void fail(const std::string& what) const {
        throw dlib::serialization_error(std::string("An error occurred while trying to read the ") +
                                        which_ + " object from the file " + path_ + ".\n" + what);
    }

private:
    unsigned char next_byte() {
        if (pos_ >= bytes_.size()) fail("it ends inside a number");
        return static_cast<unsigned char>(bytes_[pos_++]);
    }

    uint64_t get_magnitude(unsigned size, size_t largest) {
        if (size == 0 || size > largest) fail("a number has an invalid size");
        if (size > left()) fail("it ends inside a number");
        uint64_t magnitude = 0;
        for (unsigned i = size; i-- > 0;) {
            magnitude = (magnitude << 8) | static_cast<unsigned char>(bytes_[pos_ + i]);
        }
        pos_ += size;
        return magnitude;
    }

    const std::string& bytes_;
    const std::string& path_;
    size_t pos_ = 0;
    const char* which_ = "first";
};

// The three counts must agree (dim floats, one id and one tag per entry) and
// fit in the file before the store's vectors are sized by them: otherwise a
// file of empty elements would claim many times its size in memory.
entries_t parse_entries(const std::string& bytes, const std::string& path) {
    entries_reader in(bytes, path);
    entries_t entries;

    in.start_object("first");
    const uint64_t float_count = in.get_unsigned();
    in.require_room_for(float_count, least_float_bytes);
    const uint64_t count = float_count / static_cast<uint64_t>(dim);
    eAssert(float_count % static_cast<uint64_t>(dim) == 0,
            "the entries file holds " + std::to_string(float_count) + " floats, not " +
                std::to_string(dim) + " floats for each of its ids");
    // Every entry's id and tag take at least least_integer_bytes each.
    if (count > (in.left() - float_count * least_float_bytes) / (2 * least_integer_bytes)) {
        in.fail("its " + std::to_string(count) + " entries need more than the " +
                std::to_string(in.left()) + " bytes left in the file");
    }
    entries.db.resize(float_count);
    for (float& value : entries.db) value = in.get_float();

    in.start_object("second");
    const uint64_t id_count = in.get_unsigned();
    eAssert(id_count == count, "the entries file holds " + std::to_string(float_count) +
                                   " floats for " + std::to_string(id_count) + " ids");
    entries.dbids.resize(count);
    for (int64_t& id : entries.dbids) id = in.get_signed<int64_t>();

    in.start_object("third");
    const uint64_t tag_count = in.get_unsigned();
    eAssert(tag_count == count, "the entries file holds " + std::to_string(count) + " ids but " +
                                    std::to_string(tag_count) + " tags");
    entries.dbmeta.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const uint64_t length = in.get_unsigned();
        // Builds before the limit saved tags of any length: such a pair is
        // refused with what it holds, not cut short.
        if (length > max_tag_bytes) {
            throw std::runtime_error("Unable to load " + path + ": entry " + std::to_string(i) +
                                     " holds a tag of " + std::to_string(length) +
                                     " bytes; a tag may hold at most " +
                                     std::to_string(max_tag_bytes) + " bytes");
        }
        const char* first = in.take(length);
        entries.dbmeta[i].assign(first, length);
    }
    return entries;
}

// Refuses what the C library would read as another name (a NUL ends the path
// there, and the suffixes with it) or could not create.
void check_base_name(const std::string& filename) {
    if (filename.find('\0') != std::string::npos) {
        throw std::invalid_argument("the file name holds a NUL character");
    }
    const auto slash = filename.find_last_of('/');
    const std::string last = slash == std::string::npos ? filename : filename.substr(slash + 1);
    const std::string longest = last + ".index.next";
    if (longest.size() > NAME_MAX) {
        throw std::invalid_argument("the file name " + filename + " is too long: " + longest +
                                    ", the longest name of the pair and its temporary files, has " +
                                    std::to_string(longest.size()) +
                                    " bytes; a name may have at most " + std::to_string(NAME_MAX) +
                                    " bytes");
    }
}

// Non-blocking open: a FIFO in place of a file of the pair must not stall the
// load (and every later one behind files_mutex) until it gets a writer. A
// symbolic link is not followed: it is refused like any other file that is
// not regular.
std::string read_whole_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ELOOP) {
        throw std::runtime_error("Unable to load " + path +
                                 ": it is not a regular file but a symbolic link");
    }
    if (fd < 0) throw dlib::serialization_error("Unable to open " + path + " for reading.");
    std::string bytes;
    try {
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            throw std::runtime_error("Unable to load " + path + ": it is not a regular file");
        }
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t filled = 0;
        while (filled < bytes.size()) {
            const ssize_t got = ::read(fd, &bytes[filled], bytes.size() - filled);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw dlib::serialization_error("Unable to read " + path + ".");
            if (got == 0) break;
            filled += static_cast<size_t>(got);
        }
        bytes.resize(filled);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return bytes;
}

// Anything but a directory, a symbolic link included (even a dangling one),
// which read_whole_file then refuses by name.
bool names_a_file(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Tags go out in JSON replies, which must be valid UTF-8; tags saved over
// HTTP always are.
bool is_valid_utf8(const std::string& text) {
    try {
        (void)nlohmann::json(text).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

void check_pair_fits(const faiss::Index& index, const entries_t& entries) {
    const size_t count = entries.dbids.size();
    eAssert(index.d == dim, "the index holds vectors of dimension " + std::to_string(index.d) +
                                ", not " + std::to_string(dim));
    check_index_is_searchable(index);
    for (float value : entries.db) {
        eAssert(std::isfinite(value), "the entries file holds a value that is not a finite number");
    }
    eAssert(static_cast<size_t>(index.ntotal) <= count,
            "the index holds " + std::to_string(index.ntotal) +
                " vectors but the entries file only " + std::to_string(count) + " entries");
    eAssert(entries.db.size() == count * dim, "the entries file holds " +
                                                  std::to_string(entries.db.size()) +
                                                  " floats for " + std::to_string(count) + " ids");
    eAssert(entries.dbmeta.size() == count, "the entries file holds " + std::to_string(count) +
                                                " ids but " +
                                                std::to_string(entries.dbmeta.size()) + " tags");
    for (size_t i = 0; i < count; ++i) {
        eAssert(entries.dbids[i] == static_cast<int64_t>(i),
                "the entries file holds id " + std::to_string(entries.dbids[i]) + " at position " +
                    std::to_string(i));
        eAssert(is_valid_utf8(entries.dbmeta[i]),
                "the entries file holds a tag that is not valid UTF-8 at position " +
                    std::to_string(i));
    }
}

}  // namespace

unsigned long write_db_to_file(std::string filename) {
    check_base_name(filename);
    std::lock_guard<std::mutex> files_lock(files_mutex);
    std::string index_bytes;
    std::string entries_bytes;
    {
        std::lock_guard<std::mutex> lock(db_mutex);
        eAssert(faiss_db != nullptr,
                "There is no index to save: call /reindex or /load_database first");
        index_bytes = index_bytes_of(*faiss_db);
        entries_bytes = entries_bytes_of(db, dbids, dbmeta);
    }
    replace_pair(filename + ".index", index_bytes, filename + ".db", entries_bytes);
    return entries_bytes.size();
}

void read_db_from_file(std::string filename) {
    check_base_name(filename);
    std::lock_guard<std::mutex> files_lock(files_mutex);
    const std::string index_path = filename + ".index";
    const std::string entries_path = filename + ".db";
    recover_pair(index_path, entries_path);
    if (!names_a_file(index_path) || !names_a_file(entries_path)) {
        throw std::runtime_error("both .index and .db files should exist for " + filename);
    }
    std::unique_ptr<faiss::Index> index;
    {
        const std::string index_bytes = read_whole_file(index_path);
        check_index_file_bytes(index_bytes);
        string_index_reader index_reader(index_bytes);
        index_reader.name = index_path;
        index.reset(faiss::read_index(&index_reader, 0));
    }
    entries_t entries = parse_entries(read_whole_file(entries_path), entries_path);
    check_pair_fits(*index, entries);

    std::lock_guard<std::mutex> lock(db_mutex);
    clear_db();
    faiss_db = index.release();
    db = std::move(entries.db);
    dbids = std::move(entries.dbids);
    dbmeta = std::move(entries.dbmeta);
}
