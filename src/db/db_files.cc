/*
 * Saves the in-memory store and its faiss index as two files sharing a base name, and restores
 * them. A save serialises both into strings under db_mutex and then, with that lock released,
 * passes them to replace_pair. A load first runs recover_pair, then reads, parses and cross-checks
 * both files into local objects, and only after that takes db_mutex to swap them in. Both
 * directions hold files_mutex from start to end and take it before db_mutex.
 */
#include "db/db_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <dlib/dir_nav.h>
#include <dlib/serialize.h>
#include <faiss/Index.h>
#include <faiss/impl/io.h>
#include <faiss/index_io.h>
#include <nlohmann/json.hpp>

#include "db/durable_pair.h"
#include "db/index_check.h"
#include "db/store.h"

checked_mutex files_mutex;

namespace {

// The contents of an entries file before they reach the global store. The vectors run in parallel:
// entry i owns the dim floats from db[i * dim], the id dbids[i] and the tag dbmeta[i]. Parsing
// does not establish this; check_pair_fits does.
struct entries_t {
    embedding_t db;
    std::vector<int64_t> dbids;
    std::vector<std::string> dbmeta;
};

std::string index_bytes_of(const faiss::Index& index) {
    faiss::VectorIOWriter writer;
    faiss::write_index(&index, &writer);
    return std::string(writer.data.begin(), writer.data.end());
}

std::string entries_bytes_of(const embedding_t& values, const std::vector<int64_t>& ids,
                             const std::vector<std::string>& tags) {
    // The order here is the file format: parse_entries must read the vectors back in the same
    // sequence, since nothing in the stream names them.
    std::ostringstream out;
    dlib::serialize(values, out);
    dlib::serialize(ids, out);
    dlib::serialize(tags, out);
    return out.str();
}

// Refuses what the C library would read as another name (a NUL ends the path
// there, and the suffixes with it) or could not create.
void check_base_name(const std::string& filename) {
    if (filename.find('\0') != std::string::npos) {
        throw std::invalid_argument("the file name holds a NUL character");
    }
    // NAME_MAX limits one path component, so only the part after the last slash is measured. For
    // "data/store" that is "store", and the 11-byte suffix below makes 16 bytes.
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
// load (and every later one behind files_mutex) until it gets a writer.
std::string read_whole_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw dlib::serialization_error("Unable to open " + path + " for reading.");
    std::string bytes;
    try {
        struct stat st;
        // Checking the open descriptor rather than the path ensures that the file inspected is the
        // one read. A directory also opens read-only without error and is turned away here.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            throw std::runtime_error("Unable to load " + path + ": it is not a regular file");
        }
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t filled = 0;
        while (filled < bytes.size()) {
            const ssize_t got = ::read(fd, &bytes[filled], bytes.size() - filled);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw dlib::serialization_error("Unable to read " + path + ".");
            // End of file before st_size bytes means the file shrank after fstat; the resize below
            // then drops the unfilled tail.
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

// The length prefixes in a damaged file can claim any size. Every element
// takes at least one byte, so a count beyond the bytes left is refused before
// anything is allocated for it.
void check_count_fits(std::istream& in, size_t total_bytes) {
    // Peeks at the count and seeks back, so the caller's own deserialize meets the prefix again.
    // In a 10-byte file starting with a count of 1000, the prefix takes 3 bytes (a control byte
    // and two of magnitude), leaving 7, and 1000 > 7 throws.
    const auto start = in.tellg();
    unsigned long count = 0;
    dlib::deserialize(count, in);
    const auto left = total_bytes - static_cast<size_t>(in.tellg());
    if (count > left) {
        throw dlib::serialization_error("a length of " + std::to_string(count) +
                                        " is more than the " + std::to_string(left) +
                                        " bytes left in the file");
    }
    in.seekg(start);
}

template <typename T>
void deserialize_vector(std::vector<T>& out, std::istream& in, size_t total_bytes) {
    check_count_fits(in, total_bytes);
    dlib::deserialize(out, in);
}

// dlib's layout of a vector: the element count, then each element.
void deserialize_vector(std::vector<std::string>& out, std::istream& in, size_t total_bytes) {
    // Strings need this overload because each carries its own length prefix. Checking only the
    // outer count would let a damaged tag length reach dlib's string allocation unchecked.
    check_count_fits(in, total_bytes);
    unsigned long count = 0;
    dlib::deserialize(count, in);
    out.resize(count);
    for (std::string& tag : out) {
        check_count_fits(in, total_bytes);
        dlib::deserialize(tag, in);
    }
}

template <typename T>
void deserialize_object(std::vector<T>& out, std::istream& in, size_t total_bytes,
                        const char* which, const std::string& path) {
    try {
        // For strings, overload resolution prefers the non-template deserialize_vector, so the
        // per-tag checks apply without a special case here.
        deserialize_vector(out, in, total_bytes);
    } catch (const dlib::serialization_error& e) {
        throw dlib::serialization_error(std::string("An error occurred while trying to read the ") +
                                        which + " object from the file " + path + ".\n" + e.what());
    }
}

entries_t parse_entries(const std::string& bytes, const std::string& path) {
    std::istringstream in(bytes);
    entries_t entries;
    deserialize_object(entries.db, in, bytes.size(), "first", path);
    deserialize_object(entries.dbids, in, bytes.size(), "second", path);
    deserialize_object(entries.dbmeta, in, bytes.size(), "third", path);
    return entries;
}

// Tags go out in JSON replies, which must be valid UTF-8; tags saved over
// HTTP always are.
bool is_valid_utf8(const std::string& text) {
    // With its default strict error handler, dump() throws type_error on invalid UTF-8, so the
    // serialiser itself decides what counts as valid.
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
    // The index may cover fewer vectors than there are entries, but not more, or a search could
    // return a position with no entry. A negative ntotal becomes a huge size_t in the cast and
    // fails as well.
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
        // Ids must equal their positions: 0, 1, 2 passes, while 0, 1, 3 fails at position 2.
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
    // Stays held after the inner block ends, so another save or load cannot touch the pair while
    // replace_pair is working on it.
    mutex_lock files_lock(files_mutex);
    std::string index_bytes;
    std::string entries_bytes;
    {
        // One lock spans both serialisations, so the index and the entries describe the same
        // moment. It ends before the disk writes, which therefore do not hold up users of
        // db_mutex.
        mutex_lock lock(db_mutex);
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
    mutex_lock files_lock(files_mutex);
    const std::string index_path = filename + ".index";
    const std::string entries_path = filename + ".db";
    // Must come before the existence check: an interrupted replacement may have left a complete
    // new file under its temporary name, and recovery moves it into place.
    recover_pair(index_path, entries_path);
    if (!dlib::file_exists(index_path) || !dlib::file_exists(entries_path)) {
        throw std::runtime_error("both .index and .db files should exist for " + filename);
    }
    faiss::VectorIOReader index_reader;
    {
        // The raw bytes are checked before faiss parses them. The inner scope frees this string
        // once it is copied into the reader, so the extra copy does not last through parsing.
        const std::string index_bytes = read_whole_file(index_path);
        check_index_file_bytes(index_bytes);
        index_reader.data.assign(index_bytes.begin(), index_bytes.end());
    }
    index_reader.name = index_path;
    // The unique_ptr frees the index if parsing the entries or a later check throws.
    std::unique_ptr<faiss::Index> index(faiss::read_index(&index_reader, 0));
    entries_t entries = parse_entries(read_whole_file(entries_path), entries_path);
    check_pair_fits(*index, entries);

    // Everything that can reject the files has run by now, so a bad pair leaves the current store
    // untouched, and the lock covers only the swap rather than the reading and parsing.
    mutex_lock lock(db_mutex);
    clear_db();
    // release() passes ownership to the global pointer; without it the index would be deleted when
    // this function returns.
    faiss_db = index.release();
    db = std::move(entries.db);
    dbids = std::move(entries.dbids);
    dbmeta = std::move(entries.dbmeta);
}
