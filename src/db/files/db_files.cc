#include "db/files/db_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>

#include <dlib/serialize.h>
#include <faiss/Index.h>
#include <faiss/impl/io.h>
#include <faiss/index_io.h>
#include <simdjson.h>

#include "db/files/durable_pair.h"
#include "db/files/index_check.h"
#include "db/search/store_lists.h"
#include "db/store/store.h"
#include "util/huge_pages.h"

checked_mutex files_mutex;

namespace {

struct entries_t {
    embedding_t db;
    std::vector<int64_t> dbids;
    std::vector<std::string> dbmeta;
};

// Gathers the small pieces of a file into large writes; a piece at least as
// large as the buffer goes to the sink as it is.
class buffered_sink {
public:
    explicit buffered_sink(const byte_sink_t& sink) : sink_(sink) { buffer_.reserve(capacity); }

    void put(const char* data, size_t size) {
        total_ += size;
        if (buffer_.size() + size > capacity) flush();
        if (size >= capacity) {
            sink_(data, size);
        } else {
            buffer_.append(data, size);
        }
    }

    void flush() {
        if (buffer_.empty()) return;
        sink_(buffer_.data(), buffer_.size());
        buffer_.clear();
    }

    size_t total() const { return total_; }

private:
    static constexpr size_t capacity = size_t{1} << 20;

    const byte_sink_t& sink_;
    std::string buffer_;
    size_t total_ = 0;
};

// faiss's writer into a file of the pair, and its reader over a file's bytes.
struct sink_index_writer : faiss::IOWriter {
    explicit sink_index_writer(const byte_sink_t& sink) : out(sink) {}
    size_t operator()(const void* ptr, size_t size, size_t nitems) override {
        out.put(static_cast<const char*>(ptr), size * nitems);
        return nitems;
    }
    buffered_sink out;
};

struct string_index_reader : faiss::IOReader {
    explicit string_index_reader(std::string_view source) : bytes(source) {}
    size_t operator()(void* ptr, size_t size, size_t nitems) override {
        if (size == 0) return 0;
        const size_t items = std::min(nitems, (bytes.size() - pos) / size);
        // faiss reads empty vectors into their null data().
        if (items == 0) return 0;
        std::memcpy(ptr, bytes.data() + pos, items * size);
        pos += items * size;
        return items;
    }
    std::string_view bytes;
    size_t pos = 0;
};

void write_index_to(const byte_sink_t& sink, const faiss::Index& index) {
    sink_index_writer writer(sink);
    faiss::write_index(&index, &writer);
    writer.out.flush();
}

// The entries file in dlib's serialisation, written and read here directly:
// through iostreams it ran at about 70 MB/s. An integer is a control byte
// (its byte count, 0x80 for a negative value) and that many bytes of its
// magnitude, least significant first; a float is dlib's float_details, its
// mantissa and exponent as two such integers; a vector or a string is its
// element count and then its elements.

// Writes the integer at out; returns the end of what it wrote (at most 9 bytes).
char* put_magnitude(char* out, uint64_t magnitude, bool negative) {
    char* control = out++;
    do {
        *out++ = static_cast<char>(magnitude & 0xFF);
        magnitude >>= 8;
    } while (magnitude != 0);
    *control = static_cast<char>((out - control - 1) | (negative ? 0x80 : 0));
    return out;
}

char* put_signed(char* out, int64_t value) {
    const bool negative = value < 0;
    return put_magnitude(
        out, negative ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value),
        negative);
}

// A float's float_details takes at most this many bytes: a mantissa of at
// most 24 bits, an exponent below 2^15.
constexpr size_t largest_float_bytes = 4 + 3;

// dlib's float_details of value, from its bits rather than through frexp:
// the mantissa holds the float's 24 significant bits (fewer for a
// subnormal), then loses whole zero bytes at its low end, each adding 8 to
// the exponent.
char* put_float(char* out, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const bool negative = (bits >> 31) != 0;
    const uint32_t biased = (bits >> 23) & 0xFF;
    const uint32_t fraction = bits & 0x7FFFFF;
    if (biased == 0xFF) {
        out = put_magnitude(out, 0, false);
        return put_signed(out, fraction != 0 ? dlib::float_details::is_nan
                                             : (negative ? dlib::float_details::is_ninf
                                                         : dlib::float_details::is_inf));
    }
    if (biased == 0 && fraction == 0) {
        // frexp(±0) leaves a mantissa of 0, its sign lost, and all eight
        // zero bytes are shifted off.
        out = put_magnitude(out, 0, false);
        return put_signed(out, 40);
    }
    uint32_t magnitude;
    int exponent;
    if (biased != 0) {
        magnitude = fraction | 0x800000u;
        exponent = static_cast<int>(biased) - 150;
    } else {
        const int length = 32 - __builtin_clz(fraction);
        magnitude = fraction << (24 - length);
        exponent = length - 173;
    }
    // Without branches on the data, which would be mispredicted about once
    // a value: the magnitude is 1 to 3 bytes once its zero bytes are shifted
    // off, and the exponent, within ±172, one.
    const int zero_bytes = __builtin_ctz(magnitude) / 8;
    magnitude >>= 8 * zero_bytes;
    exponent += 8 * zero_bytes;
    const int size = (32 - __builtin_clz(magnitude) + 7) / 8;
    out[0] = static_cast<char>(size | (negative ? 0x80 : 0));
    out[1] = static_cast<char>(magnitude & 0xFF);
    out[2] = static_cast<char>((magnitude >> 8) & 0xFF);
    out[3] = static_cast<char>(magnitude >> 16);
    out += 1 + size;
    out[0] = static_cast<char>(exponent < 0 ? 0x81 : 0x01);
    out[1] = static_cast<char>(exponent < 0 ? -exponent : exponent);
    return out + 2;
}

// Returns the number of bytes given to sink.
size_t write_entries_to(const byte_sink_t& sink, const embedding_t& values,
                        const std::vector<int64_t>& ids, const std::vector<std::string>& tags) {
    buffered_sink bytes(sink);
    // Runs of values are encoded on the stack and handed on at once.
    constexpr size_t run = 256;
    char buffer[run * largest_float_bytes + 9];
    char* out = put_magnitude(buffer, values.size(), false);
    for (size_t first = 0; first < values.size(); first += run) {
        const size_t last = std::min(values.size(), first + run);
        for (size_t i = first; i < last; ++i) out = put_float(out, values[i]);
        bytes.put(buffer, static_cast<size_t>(out - buffer));
        out = buffer;
    }
    out = put_magnitude(out, ids.size(), false);
    for (int64_t id : ids) {
        out = put_signed(out, id);
        if (out - buffer > static_cast<std::ptrdiff_t>(sizeof buffer - 9)) {
            bytes.put(buffer, static_cast<size_t>(out - buffer));
            out = buffer;
        }
    }
    out = put_magnitude(out, tags.size(), false);
    for (const std::string& tag : tags) {
        out = put_magnitude(out, tag.size(), false);
        bytes.put(buffer, static_cast<size_t>(out - buffer));
        bytes.put(tag.data(), tag.size());
        out = buffer;
    }
    bytes.put(buffer, static_cast<size_t>(out - buffer));
    bytes.flush();
    return bytes.total();
}

// A whole file's bytes, left uninitialised until read: the read writes every
// byte it keeps.
class file_bytes_t {
public:
    explicit file_bytes_t(size_t capacity) : data_(new char[capacity]) {
        advise_huge_pages(data_.get(), capacity);
    }
    char* data() { return data_.get(); }
    std::string_view view() const { return {data_.get(), size_}; }
    void set_size(size_t size) { size_ = size; }

private:
    std::unique_ptr<char[]> data_;
    size_t size_ = 0;
};

// A file of the pair, open for reading, and its size.
class pair_file_t {
public:
    // Non-blocking open: a FIFO in place of a file of the pair must not
    // stall the load (and every later one behind files_mutex) until it gets
    // a writer. A symbolic link is not followed: it is refused like any
    // other file that is not regular.
    pair_file_t(file_system& files, const std::string& path) : files_(files), path_(path) {
        if (const std::error_code error = files_.open_for_reading(path, fd_)) {
            if (error == std::errc::too_many_symbolic_link_levels) {
                throw std::runtime_error("Unable to load " + path +
                                         ": it is not a regular file but a symbolic link");
            }
            throw dlib::serialization_error("Unable to open " + path + " for reading.");
        }
        size_t size = 0;
        bool regular = false;
        if (files_.size_of(fd_, size, regular) || !regular) {
            files_.close(fd_);
            throw std::runtime_error("Unable to load " + path + ": it is not a regular file");
        }
        size_ = size;
    }
    ~pair_file_t() { files_.close(fd_); }
    pair_file_t(const pair_file_t&) = delete;
    pair_file_t& operator=(const pair_file_t&) = delete;

    const std::string& path() const { return path_; }
    uint64_t size() const { return size_; }

    // Reads exactly size bytes from offset.
    void read_at(uint64_t offset, char* out, size_t size) const {
        size_t filled = 0;
        while (filled < size) {
            size_t got = 0;
            if (files_.read_at(fd_, offset + filled, out + filled, size - filled, got) ||
                got == 0) {
                throw dlib::serialization_error("Unable to read " + path_ + ".");
            }
            filled += got;
        }
    }

    file_bytes_t read_all() const {
        file_bytes_t bytes(static_cast<size_t>(size_));
        read_at(0, bytes.data(), static_cast<size_t>(size_));
        bytes.set_size(static_cast<size_t>(size_));
        return bytes;
    }

private:
    file_system& files_;
    const std::string path_;
    int fd_ = -1;
    uint64_t size_ = 0;
};

// Every integer takes at least two bytes (control byte and one byte of
// magnitude), so a float at least four. Counts are checked against these
// before anything is allocated for them.
constexpr size_t least_integer_bytes = 2;
constexpr size_t least_float_bytes = 2 * least_integer_bytes;

// Reads the entries file a buffer at a time, as it parses: it holds no more
// of the file than one buffer, and reads nothing past what the counts give.
// A file smaller than the buffer gets a buffer of its size.
class entries_reader {
public:
    explicit entries_reader(const pair_file_t& file)
        : file_(file),
          buffer_(static_cast<size_t>(std::min<uint64_t>(buffer_bytes, file.size()))) {}

    void start_object(const char* which) { which_ = which; }

    uint64_t left() const { return file_.size() - (buffer_start_ + pos_); }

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
        have(largest_float_bytes);
        // dlib's older text format for floats sets one of these bits; this
        // service never wrote it.
        if (pos_ < end_ && (static_cast<unsigned char>(buffer_[pos_]) & 0x70) != 0) {
            fail("a value is not in dlib's binary format");
        }
        const auto mantissa = get_signed<int64_t>();
        const auto exponent = get_signed<int16_t>();
        return static_cast<float>(dlib::float_details(mantissa, exponent));
    }

    // The bytes stay valid until the next call.
    const char* take(size_t count) {
        have(count);
        if (count > end_ - pos_) fail("it ends inside a tag");
        const char* first = buffer_.data() + pos_;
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
                                        which_ + " object from the file " + file_.path() + ".\n" +
                                        what);
    }

private:
    // Takes a tag of the longest length at once.
    static constexpr size_t buffer_bytes = size_t{1} << 20;
    static_assert(buffer_bytes >= max_tag_bytes, "a tag is read from the buffer in one piece");

    // At least count bytes from pos_ in the buffer, or all the file has left.
    void have(size_t count) {
        if (end_ - pos_ >= count) return;
        // An empty file's buffer is empty, and its data() may be null.
        if (end_ > pos_) std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
        buffer_start_ += pos_;
        end_ -= pos_;
        pos_ = 0;
        const auto more = static_cast<size_t>(
            std::min<uint64_t>(buffer_.size() - end_, file_.size() - (buffer_start_ + end_)));
        file_.read_at(buffer_start_ + end_, buffer_.data() + end_, more);
        end_ += more;
    }

    unsigned char next_byte() {
        have(1);
        if (pos_ >= end_) fail("it ends inside a number");
        return static_cast<unsigned char>(buffer_[pos_++]);
    }

    uint64_t get_magnitude(unsigned size, size_t largest) {
        if (size == 0 || size > largest) fail("a number has an invalid size");
        have(size);
        if (size > end_ - pos_) fail("it ends inside a number");
        uint64_t magnitude = 0;
        for (unsigned i = size; i-- > 0;) {
            magnitude = (magnitude << 8) | static_cast<unsigned char>(buffer_[pos_ + i]);
        }
        pos_ += size;
        return magnitude;
    }

    const pair_file_t& file_;
    std::vector<char> buffer_;
    uint64_t buffer_start_ = 0;  // the file's offset of buffer_[0]
    size_t pos_ = 0;
    size_t end_ = 0;
    const char* which_ = "first";
};

// The three counts must agree (dim floats, one id and one tag per entry) and
// fit in the file before the store's vectors are sized by them: otherwise a
// file of empty elements would claim many times its size in memory.
entries_t read_entries_file(file_system& files, const std::string& path) {
    const pair_file_t file(files, path);
    entries_reader in(file);
    entries_t entries;

    in.start_object("first");
    const uint64_t float_count = in.get_unsigned();
    in.require_room_for(float_count, least_float_bytes);
    const uint64_t count = float_count / static_cast<uint64_t>(dim);
    eAssert(float_count % static_cast<uint64_t>(dim) == 0,
            "the entries file holds " + std::to_string(float_count) + " floats, not " +
                std::to_string(dim) + " floats for each of its ids");
    // A pair from a build of a larger limit: this store could never hold it,
    // nor refuse saves in the way its limit promises.
    eAssert(count <= static_cast<uint64_t>(dblimit) + 1,
            "the entries file holds " + std::to_string(count) +
                " entries; this build's store holds at most " + std::to_string(dblimit + 1ULL) +
                " (DB size limit " + std::to_string(dblimit) + ", besides the placeholder)");
    // Every entry's id and tag take at least least_integer_bytes each.
    if (count > (in.left() - float_count * least_float_bytes) / (2 * least_integer_bytes)) {
        in.fail("its " + std::to_string(count) + " entries need more than the " +
                std::to_string(in.left()) + " bytes left in the file");
    }
    // Room for the store to grow into: the first save after a start (or the
    // journal's replay) would otherwise copy every loaded vector. Pages past
    // the loaded ones are not touched until entries fill them.
    entries.db.reserve(store_floats_to_reserve(float_count));
    advise_huge_pages(reinterpret_cast<const char*>(entries.db.data()),
                      entries.db.capacity() * sizeof(float));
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
    if (in.left() != 0) {
        throw std::runtime_error("Unable to load " + path + ": it holds " +
                                 std::to_string(in.left()) + " bytes after its end");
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

// The index file is checked field by field before it is read whole: its
// size must be what its counts say. It is read whole before faiss parses it
// because faiss leaks what it has built so far (a million entries' vectors)
// when a read fails half-way through.
std::unique_ptr<faiss::Index> read_index_file(file_system& files, const std::string& path) {
    const pair_file_t file(files, path);
    try {
        check_index_file(file.size(), [&file](uint64_t offset, char* out, size_t size) {
            file.read_at(offset, out, size);
        });
    } catch (const std::runtime_error& e) {
        throw std::runtime_error("Unable to load " + path + ": " + e.what());
    }
    const file_bytes_t bytes = file.read_all();
    string_index_reader reader(bytes.view());
    reader.name = path;
    return std::unique_ptr<faiss::Index>(faiss::read_index(&reader, 0));
}

// Anything but a directory, a symbolic link included (even a dangling one),
// which the load then refuses by name.
bool names_a_file(file_system& files, const std::string& path) {
    file_kind kind;
    return !files.kind_of(path, kind) && kind != file_kind::absent && kind != file_kind::directory;
}

void check_pair_fits(const faiss::Index& index, const entries_t& entries) {
    const size_t count = entries.dbids.size();
    eAssert(index.d == dim, "the index holds vectors of dimension " + std::to_string(index.d) +
                                ", not " + std::to_string(dim));
    check_index_is_searchable(index);
    eAssert(static_cast<size_t>(index.ntotal) <= count,
            "the index holds " + std::to_string(index.ntotal) +
                " vectors but the entries file only " + std::to_string(count) + " entries");
    // The loops over every value and every entry build a message only for
    // what fails: a million entries would otherwise build millions of them.
    const bool all_finite = std::all_of(entries.db.begin(), entries.db.end(),
                                        [](float value) { return std::isfinite(value); });
    eAssert(all_finite, "the entries file holds a value that is not a finite number");
    eAssert(entries.db.size() == count * dim, "the entries file holds " +
                                                  std::to_string(entries.db.size()) +
                                                  " floats for " + std::to_string(count) + " ids");
    eAssert(entries.dbmeta.size() == count, "the entries file holds " + std::to_string(count) +
                                                " ids but " +
                                                std::to_string(entries.dbmeta.size()) + " tags");
    for (size_t i = 0; i < count; ++i) {
        if (entries.dbids[i] != static_cast<int64_t>(i)) {
            throw std::runtime_error("the entries file holds id " +
                                     std::to_string(entries.dbids[i]) + " at position " +
                                     std::to_string(i));
        }
        // Tags go out in JSON replies, which must be valid UTF-8; tags saved
        // over HTTP always are.
        if (!simdjson::validate_utf8(entries.dbmeta[i])) {
            throw std::runtime_error(
                "the entries file holds a tag that is not valid UTF-8 at position " +
                std::to_string(i));
        }
    }
}

}  // namespace

void check_pair_location(const std::string& filename) {
    check_base_name(filename);
    const auto slash = filename.find_last_of('/');
    const std::string last = slash == std::string::npos ? filename : filename.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") {
        throw std::invalid_argument(filename + " names a directory, not the base name of a pair (" +
                                    "such as " + filename + (last.empty() ? "" : "/") +
                                    "vistrel for vistrel.index and vistrel.db there)");
    }
    const std::string directory = directory_of(filename);
    struct stat st;
    if (::stat(directory.c_str(), &st) != 0) {
        const int error = errno;
        throw std::invalid_argument("the directory " + directory + " of " + filename + " is " +
                                    (error == ENOENT
                                         ? "missing: no such directory"
                                         : std::string("unusable: ") + std::strerror(error)));
    }
    if (!S_ISDIR(st.st_mode)) {
        throw std::invalid_argument(directory + ", the directory of " + filename +
                                    ", is not a directory");
    }
}

unsigned long write_db_to_file(std::string filename, file_system& files) {
    check_base_name(filename);
    mutex_lock files_lock(files_mutex);
    // Both for the whole replacement, which writes from the store and the
    // index themselves: changes wait on changes_mutex, so none waits on
    // db_mutex, and searches go on.
    mutex_lock changes(changes_mutex);
    reader_lock lock(db_mutex);
    eAssert(faiss_db != nullptr,
            "There is no index to save: call /reindex or /load_database first");
    size_t entries_bytes = 0;
    // The writers run inside replace_pair, under this lock.
    replace_pair(
        filename + ".index",
        [](const byte_sink_t& sink) REQUIRES_SHARED(db_mutex) { write_index_to(sink, *faiss_db); },
        filename + ".db",
        [&entries_bytes](const byte_sink_t& sink) REQUIRES_SHARED(db_mutex) {
            entries_bytes = write_entries_to(sink, db, dbids, dbmeta);
        },
        files);
    return entries_bytes;
}

void read_db_from_file(std::string filename, file_system& files) {
    check_base_name(filename);
    mutex_lock files_lock(files_mutex);
    const std::string index_path = filename + ".index";
    const std::string entries_path = filename + ".db";
    recover_pair(index_path, entries_path, files);
    if (!names_a_file(files, index_path) || !names_a_file(files, entries_path)) {
        throw std::runtime_error("both .index and .db files should exist for " + filename);
    }
    std::unique_ptr<faiss::Index> index = read_index_file(files, index_path);
    entries_t entries = read_entries_file(files, entries_path);
    check_pair_fits(*index, entries);
    try {
        check_index_holds(*index, entries.db.data());
    } catch (const std::runtime_error& e) {
        throw std::runtime_error("Unable to load " + index_path + " with " + entries_path + ": " +
                                 e.what());
    }
    // An index file written from a store holds a copy of the entries' first
    // vectors, which the store keeps anyway. One whose bytes differ (a zero's
    // sign, labels in another order) keeps its own, so that it is saved again
    // as it was read.
    if (lists_are_first_of(*index, entries.db)) {
        share_store_vectors(*index, entries.db, entries.dbids);
    }
    scan_codes_t codes = codes_for(*index);
    counted_metas_t counts = count_metas(entries.dbmeta);

    removal_lock lock;
    clear_db();
    faiss_db = index.release();
    index_codes = std::move(codes);
    // The vectors' buffers move with them, so the codes still describe them.
    db = std::move(entries.db);
    dbids = std::move(entries.dbids);
    dbmeta = std::move(entries.dbmeta);
    if (store_lists_t* shared = store_lists_of(*faiss_db)) shared->bind(db, dbids);
    adopt_meta_counts_db(std::move(counts));
}
