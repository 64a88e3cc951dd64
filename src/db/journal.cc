/*
 * Keeps the store's changes durable as a log of checksummed records that extends a saved pair,
 * base.index and base.db. A change takes the gate shared, appends a framed record to a memory
 * buffer, then releases the gate and waits until one thread has written and synced that buffer for
 * everyone waiting. The log's header holds the sizes and CRCs of the pair it extends, so a start
 * replays the log only over that pair and otherwise sets it aside. A checkpoint takes the gate
 * exclusively, writes the pair first and then swaps in a new log naming it. Where both locks are
 * taken here, the gate comes before db_mutex.
 */
#include "db/journal.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "db/durable_pair.h"

// A change holds this shared from its constructor until commit, so whoever holds it exclusively
// sees no change that is in memory but not yet appended. Without that, a checkpoint could save a
// change and then have its record land in the new journal too, to be applied twice.
checked_shared_mutex journal_gate;

namespace {

constexpr char magic[] = "VSTRLJ01";
// sizeof counts the terminating NUL, which is not written to the file: 9 - 1 = 8 bytes.
constexpr size_t magic_bytes = sizeof magic - 1;
// The index's size and CRC, then the db's: 24 bytes. fingerprint_payload writes them in this order
// and scan_journal reads them back at offsets 0, 8, 12 and 20.
constexpr size_t fingerprint_bytes = 8 + 4 + 8 + 4;
constexpr size_t read_chunk = size_t{1} << 20;

// Passing the previous result as crc continues a checksum over the next chunk; 0 starts a new one.
uint32_t crc_of(const char* data, size_t size, uint32_t crc = 0) {
    return static_cast<uint32_t>(
        crc32_z(crc, reinterpret_cast<const unsigned char*>(data), static_cast<z_size_t>(size)));
}

// Shifting instead of copying memory makes the file little-endian on any host: 0x1234 becomes the
// bytes 34 12 00 00.
void put_u32(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void put_u64(std::string& out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The length goes first, in 32 bits, so the text may hold any byte, NUL included, but must be
// shorter than 4 GiB.
void put_text(std::string& out, const std::string& text) {
    put_u32(out, static_cast<uint32_t>(text.size()));
    out += text;
}

// Starts from the last, most significant byte: for 34 12 the value goes 0x12, then 0x1234. bytes
// may be at most 8, and data must hold that many.
uint64_t get_le(const char* data, int bytes) {
    uint64_t value = 0;
    for (int i = bytes; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(data[i]);
    return value;
}

// Reads a payload front to back; a payload that ends early or has bytes left
// over is malformed.
class payload_reader {
public:
    explicit payload_reader(std::string_view bytes) : bytes_(bytes) {}

    // Returns a pointer into the payload, not a copy, valid only while the viewed bytes live.
    // Comparing count with what is left, rather than adding it to pos_, cannot wrap: pos_ never
    // passes the size. With 10 bytes and pos_ at 4, a count of 6 passes and 7 throws.
    const char* take(size_t count) {
        if (count > bytes_.size() - pos_) {
            throw std::runtime_error("a journal record's payload ends early");
        }
        const char* first = bytes_.data() + pos_;
        pos_ += count;
        return first;
    }
    uint32_t u32() { return static_cast<uint32_t>(get_le(take(4), 4)); }
    uint64_t u64() { return get_le(take(8), 8); }
    std::string text() {
        const uint32_t length = u32();
        return std::string(take(length), length);
    }
    // Called after the last field: leftover bytes mean that the writer and the reader disagree on
    // the record's layout.
    void finish() const {
        if (pos_ != bytes_.size()) throw std::runtime_error("a journal record has bytes left over");
    }

private:
    std::string_view bytes_;
    size_t pos_ = 0;
};

std::string fingerprint_payload(const pair_fingerprint_t& print) {
    std::string payload;
    put_u64(payload, print.index_size);
    put_u32(payload, print.index_crc);
    put_u64(payload, print.db_size);
    put_u32(payload, print.db_crc);
    return payload;
}

[[noreturn]] void throw_error(std::error_code error, const std::string& what) {
    throw std::system_error(error, what);
}

void throw_if_error(std::error_code error, const std::string& what) {
    if (error) throw_error(error, what);
}

// The size and CRC-32 of a whole file.
void fingerprint_file(file_system& files, const std::string& path, uint64_t& size, uint32_t& crc) {
    int fd;
    throw_if_error(files.open_for_reading(path, fd), "Unable to open " + path);
    std::unique_ptr<char[]> chunk(new char[read_chunk]);
    size = 0;
    crc = 0;
    for (;;) {
        size_t got = 0;
        // The descriptor has no owning object here, so it is closed by hand before the throw.
        if (const std::error_code error = files.read(fd, chunk.get(), read_chunk, got)) {
            files.close(fd);
            throw_error(error, "Unable to read " + path);
        }
        if (got == 0) break;
        crc = crc_of(chunk.get(), got, crc);
        size += got;
    }
    files.close(fd);
}

pair_fingerprint_t fingerprint_pair(file_system& files, const std::string& base) {
    pair_fingerprint_t print;
    fingerprint_file(files, base + ".index", print.index_size, print.index_crc);
    fingerprint_file(files, base + ".db", print.db_size, print.db_crc);
    return print;
}

file_kind kind_of(file_system& files, const std::string& path) {
    file_kind kind;
    throw_if_error(files.kind_of(path, kind), "Unable to inspect " + path);
    return kind;
}

// A write may take only part of the data, so the loop moves on by what was written. On an error,
// part of the data may already be in the file.
std::error_code write_all(file_system& files, int fd, const char* data, size_t left) {
    while (left > 0) {
        size_t written = 0;
        if (const std::error_code error = files.write(fd, data, left, written)) return error;
        data += written;
        left -= written;
    }
    return {};
}

std::string read_file(file_system& files, const std::string& path) {
    int fd;
    throw_if_error(files.open_for_reading(path, fd), "Unable to open " + path);
    size_t size = 0;
    bool regular = false;
    std::error_code error = files.size_of(fd, size, regular);
    // Only a regular file's size says how much there is to read, so anything else is refused.
    if (!error && !regular) error = std::make_error_code(std::errc::invalid_argument);
    std::string bytes;
    size_t filled = 0;
    if (!error) bytes.resize(size);
    while (!error && filled < size) {
        size_t got = 0;
        error = files.read(fd, bytes.data() + filled, size - filled, got);
        // The file ended before its stated size; the resize below drops the unfilled tail, which
        // would otherwise read as zeros.
        if (got == 0) break;
        filled += got;
    }
    files.close(fd);
    if (error) throw_error(error, "Unable to read " + path);
    bytes.resize(filled);
    return bytes;
}

// The file every acknowledged change is appended to, with group commit.
class journal_writer {
public:
    journal_writer(file_system& files, std::string path, int fd)
        : files_(files), path_(std::move(path)), fd_(fd) {}
    ~journal_writer() {
        mutex_lock lock(mutex_);
        files_.close(fd_);
    }

    // Only buffers the record and returns its ticket; nothing is on disk until wait_synced returns
    // for that ticket. Tickets start at 1, which leaves 0 free to mean that nothing was recorded.
    uint64_t append(std::string record) EXCLUDES(mutex_) {
        mutex_lock lock(mutex_);
        if (pending_.empty()) {
            // Taking over the buffer saves copying a record that may be megabytes long.
            pending_.swap(record);
        } else {
            pending_ += record;
        }
        return ++appended_;
    }

    bool failed() EXCLUDES(mutex_) {
        mutex_lock lock(mutex_);
        return static_cast<bool>(error_);
    }

    // Makes failed() true and wakes the waiters, so those whose tickets are not yet synced throw.
    // Only restart clears the error.
    void fail(std::error_code error) EXCLUDES(mutex_) {
        mutex_lock lock(mutex_);
        error_ = error;
        synced_.notify_all();
    }

    // The first waiter that finds no write under way writes and syncs
    // everything appended so far; the others wait for it.
    void wait_synced(uint64_t ticket) EXCLUDES(mutex_) {
        mutex_lock lock(mutex_);
        // The ticket is tested before the error, so a change that reached the disk still succeeds
        // when a later batch has failed.
        while (synced_ticket_ < ticket) {
            if (error_) throw_error(error_, "Unable to write the journal " + path_);
            if (syncing_) {
                synced_.wait(mutex_);
                continue;
            }
            // From here until it is cleared, this thread alone writes to the file. That keeps the
            // batches in ticket order and lets restart know when the descriptor is free to close.
            syncing_ = true;
            std::string batch;
            batch.swap(pending_);
            // Read under the same lock as the swap, so the batch holds exactly the records up to
            // target. If tickets 1 to 3 are pending, the waiter for 1 writes all three, and one
            // sync serves them all.
            const uint64_t target = appended_;
            const int fd = fd_;
            // Releasing the lock during the disk work lets other changes append meanwhile; their
            // records form the next batch.
            lock.unlock();
            std::error_code error = write_all(files_, fd, batch.data(), batch.size());
            if (!error) error = files_.sync_data(fd);
            lock.lock();
            syncing_ = false;
            if (error) {
                // The batch has left pending_ and may be partly in the file, so it is not tried
                // again: later records would follow a broken one. The error stays until a
                // checkpoint starts a new file.
                error_ = error;
            } else {
                synced_ticket_ = target;
            }
            synced_.notify_all();
        }
    }

    void flush() EXCLUDES(mutex_) {
        uint64_t last;
        {
            mutex_lock lock(mutex_);
            last = appended_;
        }
        wait_synced(last);
    }

    // The journal's file is now fd: everything appended before is in the
    // pair a checkpoint wrote, so it counts as synced.
    void restart(int fd, std::string path) EXCLUDES(mutex_) {
        mutex_lock lock(mutex_);
        while (syncing_) synced_.wait(mutex_);
        files_.close(fd_);
        fd_ = fd;
        path_ = std::move(path);
        pending_.clear();
        synced_ticket_ = appended_;
        error_ = {};
        synced_.notify_all();
    }

private:
    file_system& files_;
    checked_mutex mutex_;
    checked_condition synced_;
    std::string path_ GUARDED_BY(mutex_);
    int fd_ GUARDED_BY(mutex_);
    // Framed records not yet handed to a write, in ticket order.
    std::string pending_ GUARDED_BY(mutex_);
    uint64_t appended_ GUARDED_BY(mutex_) = 0;
    uint64_t synced_ticket_ GUARDED_BY(mutex_) = 0;
    bool syncing_ GUARDED_BY(mutex_) = false;
    std::error_code error_ GUARDED_BY(mutex_);
};

// files is borrowed and must outlive the data home. pair is the fingerprint in the current
// journal's header; it is replaced only after the writer has moved to a journal for the new pair.
struct data_home_t {
    std::string base;
    std::string canonical_base;
    file_system* files = nullptr;
    pair_fingerprint_t pair;
    std::unique_ptr<journal_writer> writer;
};

// Set by open_data_home before the server starts, changed only by a
// checkpoint; read by every change. Never destroyed at exit, when the file
// system it writes through may be gone already: only close_data_home frees it.
data_home_t* home GUARDED_BY(journal_gate) = nullptr;

std::string journal_path(const std::string& base) { return base + ".journal"; }

// Lets dump_pair recognise the home under another spelling, such as ./x for x. The path need not
// exist yet; when it cannot be resolved, the given text is used.
std::string canonical(const std::string& base) {
    std::error_code ignored;
    const std::filesystem::path resolved =
        std::filesystem::weakly_canonical(std::filesystem::absolute(base, ignored), ignored);
    return resolved.empty() ? base : resolved.string();
}

void say(const std::string& line) {
    mutex_lock lock(console_mutex);
    std::cout << line << std::endl;
}

// Writes a journal holding only the header for print as base.journal.next,
// syncs it and renames it over base.journal; returns a descriptor that
// appends to it.
int start_journal(file_system& files, const std::string& base, const pair_fingerprint_t& print) {
    const std::string path = journal_path(base);
    const std::string next = path + ".next";
    // A .next file still here comes from a start that never reached its rename, so no journal in
    // use is lost by removing it.
    if (kind_of(files, next) == file_kind::regular) {
        throw_if_error(files.unlink(next), "Unable to remove " + next);
    }
    int fd;
    throw_if_error(files.create_new(next, fd), "Unable to create " + next);
    std::string bytes(magic, magic_bytes);
    bytes += journal_record(record_type::header, fingerprint_payload(print));
    std::error_code error = write_all(files, fd, bytes.data(), bytes.size());
    // Synced before the rename, so that the journal's name never leads to a header that is not yet
    // on disk; syncing the directory afterwards makes the rename itself last.
    if (!error) error = files.sync(fd);
    if (!error) error = files.rename(next, path);
    if (error) {
        files.close(fd);
        files.unlink(next);
        throw_error(error, "Unable to start the journal " + path);
    }
    try {
        sync_directory_of(files, path);
    } catch (...) {
        files.close(fd);
        throw;
    }
    return fd;
}

// The pair and a new journal for the state in memory. The caller holds the
// gate exclusively, so no change comes between the flush and the new journal.
unsigned long checkpoint_locked(data_home_t& data) {
    try {
        // Puts the waiting records in the old journal first, so that it is complete if the steps
        // below fail and it has to stay in use.
        data.writer->flush();
    } catch (const std::system_error&) {
        // The state in memory is what the checkpoint writes, so a journal
        // that failed is mended by it.
    }
    unsigned long size = 0;
    try {
        // The order matters. A crash after the pair is replaced but before the new journal is in
        // place leaves a journal whose header names the old pair, and the next start sets it aside
        // instead of applying its changes twice.
        size = write_db_to_file(data.base, *data.files);
        const pair_fingerprint_t written = fingerprint_pair(*data.files, data.base);
        data.writer->restart(start_journal(*data.files, data.base, written),
                             journal_path(data.base));
        data.pair = written;
    } catch (const std::exception&) {
        // The journal in use goes on only when it still extends the pair on
        // disk.
        bool extends = false;
        try {
            // If writing failed before the pair changed, the fingerprints match and changes may go
            // on. If the pair is new but its journal could not be started, they differ, and
            // records added to the old journal would be ignored at the next start, so the writer
            // is failed.
            extends = fingerprint_pair(*data.files, data.base) == data.pair;
        } catch (const std::exception&) {
        }
        if (!extends) data.writer->fail(std::make_error_code(std::errc::io_error));
        throw;
    }
    return size;
}

// A record is built in place, its payload appended after room for the frame:
// a batch's record is megabytes, and each copy of it touches fresh pages.
std::string record_room(size_t payload_bytes) {
    std::string bytes(journal_frame_bytes, '\0');
    bytes.reserve(journal_frame_bytes + payload_bytes);
    return bytes;
}

// requires: bytes begins with journal_frame_bytes of room for the frame.
std::string framed(record_type type, std::string bytes) {
    const size_t length = bytes.size() - journal_frame_bytes;
    std::string frame;
    put_u32(frame, static_cast<uint32_t>(length));
    frame.push_back(static_cast<char>(type));
    put_u32(frame, crc_of(frame.data(), 5));
    put_u32(frame, crc_of(bytes.data() + journal_frame_bytes, length));
    bytes.replace(0, journal_frame_bytes, frame);
    return bytes;
}

// Takes db_mutex itself, so the caller must not hold it.
bool has_index() EXCLUDES(db_mutex) {
    reader_lock lock(db_mutex);
    return faiss_db != nullptr;
}

void apply_locked(record_type type, std::string_view payload, void*) NO_THREAD_SAFETY_ANALYSIS {
    // Replay runs before the server starts, with db_mutex held by the caller.
    apply_journal_record(type, payload);
}

}  // namespace

std::string journal_record(record_type type, std::string_view payload) {
    std::string bytes = record_room(payload.size());
    bytes.append(payload.data(), payload.size());
    return framed(type, std::move(bytes));
}

// Passes on only the bytes up to the end of the header record, so the scan stops there and later
// damage does not matter. With no apply function, a header that is cut short throws.
pair_fingerprint_t journal_header(std::string_view bytes, const std::string& path) {
    const size_t header_bytes = magic_bytes + journal_frame_bytes + fingerprint_bytes;
    return scan_journal(bytes.substr(0, std::min(bytes.size(), header_bytes)), path, nullptr,
                        nullptr)
        .base;
}

// Walks the records in order and applies each as soon as its checksums pass, so when it throws for
// later damage, the earlier records are already in the store. On return valid_bytes is the end of
// the last good record, where appending may go on.
journal_scan_t scan_journal(std::string_view bytes, const std::string& path,
                            void (*apply)(record_type, std::string_view, void*), void* context) {
    const auto damaged = [&path](size_t offset, const std::string& what) {
        return std::runtime_error("the journal " + path + " is damaged at offset " +
                                  std::to_string(offset) + ": " + what);
    };
    if (bytes.size() < magic_bytes || bytes.substr(0, magic_bytes) != magic) {
        throw damaged(0, "it does not start as a journal does");
    }
    journal_scan_t scan;
    size_t pos = magic_bytes;
    bool header_seen = false;
    while (pos < bytes.size()) {
        const std::string_view rest = bytes.substr(pos);
        std::string problem;
        size_t length = 0;
        if (rest.size() < journal_frame_bytes) {
            problem = "a record's frame is cut short";
        } else {
            length = get_le(rest.data(), 4);
            // Checked before length is used: a damaged length would point at the wrong place for
            // the next record.
            if (crc_of(rest.data(), 5) != get_le(rest.data() + 5, 4)) {
                problem = "a record's frame fails its checksum";
            } else if (length > rest.size() - journal_frame_bytes) {
                problem = "a record is cut short";
            } else if (crc_of(rest.data() + journal_frame_bytes, length) !=
                       get_le(rest.data() + 9, 4)) {
                problem = "a record fails its checksum";
            }
        }
        if (!problem.empty()) {
            const bool cut_short = problem.find("cut short") != std::string::npos;
            // A crash during an append can leave a short record, a full-length one with wrong
            // contents, or zeros. With 20 bytes left and a 13-byte frame, a length of 10 is cut
            // short, and a length of 7 with a bad checksum ends exactly at the end, so both count
            // as a torn tail. A bad record with more data after it is refused, since dropping it
            // would drop the records that follow.
            const bool last = cut_short || (problem == "a record fails its checksum" &&
                                            journal_frame_bytes + length == rest.size());
            // Zeros reach this point because the CRC of five zero bytes is not zero, so a frame of
            // zeros fails its check.
            const bool zeros = rest.find_first_not_of('\0') == std::string_view::npos;
            if (!header_seen || !(last || zeros) || apply == nullptr) throw damaged(pos, problem);
            scan.torn_tail = true;
            break;
        }
        const auto type = static_cast<record_type>(rest[4]);
        const std::string_view payload = rest.substr(journal_frame_bytes, length);
        if (!header_seen) {
            if (type != record_type::header || payload.size() != fingerprint_bytes) {
                throw damaged(pos, "the first record is not the journal's header");
            }
            scan.base.index_size = get_le(payload.data(), 8);
            scan.base.index_crc = static_cast<uint32_t>(get_le(payload.data() + 8, 4));
            scan.base.db_size = get_le(payload.data() + 12, 8);
            scan.base.db_crc = static_cast<uint32_t>(get_le(payload.data() + 20, 4));
            header_seen = true;
        } else if (apply != nullptr) {
            try {
                apply(type, payload, context);
            } catch (const std::exception& e) {
                throw damaged(pos, e.what());
            }
            ++scan.records;
        }
        pos += journal_frame_bytes + length;
        scan.valid_bytes = pos;
    }
    if (!header_seen) throw damaged(magic_bytes, "it has no header");
    return scan;
}

// Reads each payload in the order in which the journaled_change method for that type wrote it. A
// header type is not among the cases, so a second header in a journal is refused as unknown.
void apply_journal_record(record_type type, std::string_view payload) {
    payload_reader in(payload);
    switch (type) {
        case record_type::inserted: {
            const uint32_t count = in.u32();
            for (uint32_t i = 0; i < count; ++i) {
                std::string meta = in.text();
                embedding_t values(dim);
                // The floats are raw memory copies, unlike the integers, and dim is not recorded,
                // so the journal must be read with the same dim and float layout as it was
                // written.
                std::memcpy(values.data(), in.take(dim * sizeof(float)), dim * sizeof(float));
                insert_db(std::move(values), std::move(meta));
            }
            break;
        }
        case record_type::reindexed: init_faiss_db(); break;
        case record_type::cleared: clear_db(); break;
        case record_type::meta_set: {
            // Read in a statement of its own, because C++ does not fix the order in which
            // arguments are evaluated; the text must be taken after the index. The rename below
            // does the same with from.
            const uint64_t index = in.u64();
            set_meta_db(static_cast<unsigned long>(index), in.text());
            break;
        }
        case record_type::meta_renamed: {
            const std::string from = in.text();
            rename_meta_db(from, in.text());
            break;
        }
        case record_type::entries_deleted: {
            std::vector<int64_t> indices(in.u32());
            for (int64_t& index : indices) index = static_cast<int64_t>(in.u64());
            delete_entries_db(std::move(indices));
            break;
        }
        default:
            throw std::runtime_error("a journal record has the unknown type " +
                                     std::to_string(static_cast<int>(type)));
    }
    in.finish();
}

void open_data_home(const std::string& base, file_system& files) {
    const std::string pair_name = base + ".index and " + base + ".db";
    const std::string path = journal_path(base);
    bool pair_absent = true;
    for (const char* suffix : {".index", ".db", ".db.next"}) {
        // A lone .db.next counts as a pair too, so such a start goes through read_db_from_file
        // instead of writing an empty pair.
        pair_absent = pair_absent && kind_of(files, base + suffix) == file_kind::absent;
    }
    const bool has_journal = kind_of(files, path) != file_kind::absent;
    if (pair_absent && has_journal) {
        throw std::runtime_error("VISTREL_LOAD: the journal " + path + " extends " + pair_name +
                                 ", which are not there");
    }
    mutex_lock gate(journal_gate);
    if (!pair_absent) {
        try {
            read_db_from_file(base, files);
        } catch (const std::exception& e) {
            throw std::runtime_error("VISTREL_LOAD: could not load " + pair_name + ": " + e.what());
        }
    }
    data_home_t data;
    data.base = base;
    data.canonical_base = canonical(base);
    data.files = &files;
    size_t changes = 0;
    if (pair_absent) {
        // The start-up state becomes the pair, so every journal extends one.
        say("No " + pair_name + " yet: starting empty");
        write_db_to_file(base, files);
        data.pair = fingerprint_pair(files, base);
        data.writer =
            std::make_unique<journal_writer>(files, path, start_journal(files, base, data.pair));
        home = new data_home_t(std::move(data));
        return;
    }
    data.pair = fingerprint_pair(files, base);
    std::optional<journal_scan_t> scan;
    if (has_journal) {
        try {
            const std::string bytes = read_file(files, path);
            mutex_lock lock(db_mutex);
            // Only a journal whose header matches the pair just loaded is replayed; otherwise scan
            // stays empty, which leads to the .old branch below.
            if (journal_header(bytes, path) == data.pair) {
                scan = scan_journal(bytes, path, apply_locked, nullptr);
                changes = scan->records;
            }
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("VISTREL_LOAD: ") + e.what());
        }
        if (!scan) {
            say("The journal " + path + " extends an earlier " + pair_name +
                ", which holds its changes already: it is kept as " + path +
                ".old and a new one started");
            throw_if_error(files.rename(path, path + ".old"), "Unable to set aside " + path);
        } else if (scan->torn_tail) {
            say("The journal " + path + " ends in a record cut short at offset " +
                std::to_string(scan->valid_bytes) +
                " (a crash in mid-write; it was never acknowledged): it is dropped");
        }
    }
    int fd;
    if (scan) {
        throw_if_error(files.open_for_appending(path, fd), "Unable to open " + path);
        std::error_code error;
        if (scan->torn_tail) {
            // New records must follow the last good one. Appended after the torn bytes, they would
            // turn a harmless tail into damage in the middle, which the next scan refuses.
            error = files.truncate(fd, scan->valid_bytes);
            if (!error) error = files.sync(fd);
        }
        if (error) {
            files.close(fd);
            throw_error(error, "Unable to cut the journal " + path);
        }
    } else {
        fd = start_journal(files, base, data.pair);
    }
    data.writer = std::make_unique<journal_writer>(files, path, fd);
    {
        reader_lock lock(db_mutex);
        say("Loaded " + std::to_string(dbsize()) + (dbsize() == 1 ? " entry" : " entries") +
            " from " + pair_name + " and " + std::to_string(changes) +
            (changes == 1 ? " change" : " changes") + " from " + path);
    }
    home = new data_home_t(std::move(data));
    // Replaying a journal longer than its pair costs more than writing the
    // pair again: the next start is kept fast by a checkpoint now.
    if (scan && scan->valid_bytes > home->pair.index_size + home->pair.db_size && has_index()) {
        try {
            checkpoint_locked(*home);
            say("The journal " + path + " was longer than " + pair_name +
                ": its changes are written into the pair (a checkpoint)");
        } catch (const std::exception& e) {
            say("The journal " + path + " is longer than " + pair_name +
                ", but a checkpoint failed: " + e.what());
        }
    }
}

void close_data_home() {
    mutex_lock gate(journal_gate);
    delete home;
    home = nullptr;
}

bool has_data_home() {
    reader_lock gate(journal_gate);
    return home != nullptr;
}

unsigned long checkpoint() {
    mutex_lock gate(journal_gate);
    eAssert(home != nullptr, "There is no data home to checkpoint");
    eAssert(has_index(), "There is no index to save: call /reindex or /load_database first");
    return checkpoint_locked(*home);
}

unsigned long dump_pair(const std::string& filename) {
    {
        // The shared hold ends with this block, before checkpoint asks for the gate exclusively;
        // asking while still holding it would deadlock.
        reader_lock gate(journal_gate);
        if (!home) return write_db_to_file(filename);
        if (canonical(filename) != home->canonical_base) {
            return write_db_to_file(filename, *home->files);
        }
    }
    return checkpoint();
}

// With a data home, the loaded pair replaces the store and is then written as the home's own pair,
// because no journal record describes a load.
void load_pair(const std::string& filename) {
    mutex_lock gate(journal_gate);
    if (!home) {
        read_db_from_file(filename);
        return;
    }
    read_db_from_file(filename, *home->files);
    try {
        checkpoint_locked(*home);
    } catch (const std::exception&) {
        // The store no longer is the pair plus the journal.
        home->writer->fail(std::make_error_code(std::errc::io_error));
        throw;
    }
}

// Refuses before the caller has touched the store, so memory does not move further from the disk.
// The gate is released by hand because a destructor does not run when its constructor throws.
journaled_change::journaled_change() {
    journal_gate.lock_shared();
    if (home && home->writer->failed()) {
        journal_gate.unlock_shared();
        throw std::runtime_error("The journal " + journal_path(home->base) +
                                 " could not be written: changes are refused until a dump to " +
                                 home->base + " succeeds");
    }
}

// Without a commit this only releases the gate. A record already appended stays in the buffer and
// is written with the next batch.
journaled_change::~journaled_change() {
    if (held_) journal_gate.unlock_shared();
}

// A second record overwrites ticket_ with a higher number, and waiting for the highest covers the
// earlier ones.
void journaled_change::record(record_type type, std::string bytes) {
    if (home) ticket_ = home->writer->append(framed(type, std::move(bytes)));
}

// Call it after the entries from first on are in the store: it copies them from there, taking no
// lock of its own, so they must not change meanwhile.
void journaled_change::inserted(size_t first) {
    if (!home || first >= dbsize()) return;
    // The count, then for each entry a text length, the text and dim floats. If dim were 3,
    // entries with the texts a and bc would need 4 + 2 * (4 + 12) + 3 = 39 bytes.
    size_t payload_bytes = 4 + (dbsize() - first) * (4 + dim * sizeof(float));
    for (size_t i = first; i < dbsize(); ++i) payload_bytes += dbmeta[i].size();
    std::string payload = record_room(payload_bytes);
    put_u32(payload, static_cast<uint32_t>(dbsize() - first));
    for (size_t i = first; i < dbsize(); ++i) {
        put_text(payload, dbmeta[i]);
        payload.append(reinterpret_cast<const char*>(db.data() + i * dim), dim * sizeof(float));
    }
    record(record_type::inserted, std::move(payload));
}

void journaled_change::reindexed() { record(record_type::reindexed, record_room(0)); }

void journaled_change::cleared() { record(record_type::cleared, record_room(0)); }

// Logs the text now stored at index, so the store must be updated first; index must be below
// dbsize().
void journaled_change::meta_set(size_t index) {
    if (!home) return;
    std::string payload = record_room(8 + 4 + dbmeta[index].size());
    put_u64(payload, index);
    put_text(payload, dbmeta[index]);
    record(record_type::meta_set, std::move(payload));
}

void journaled_change::meta_renamed(const std::string& from, const std::string& to) {
    if (!home) return;
    std::string payload = record_room(4 + from.size() + 4 + to.size());
    put_text(payload, from);
    put_text(payload, to);
    record(record_type::meta_renamed, std::move(payload));
}

void journaled_change::entries_deleted(const std::vector<int64_t>& indices) {
    if (!home) return;
    std::string payload = record_room(4 + 8 * indices.size());
    put_u32(payload, static_cast<uint32_t>(indices.size()));
    for (int64_t index : indices) put_u64(payload, static_cast<uint64_t>(index));
    record(record_type::entries_deleted, std::move(payload));
}

// The change may be acknowledged once this returns; it throws when the journal could not be
// written, though the change is already in memory.
void journaled_change::commit() {
    // Copied while the gate is held, since home may not be read after it is released.
    journal_writer* writer = home ? home->writer.get() : nullptr;
    const uint64_t ticket = ticket_;
    // Tells the destructor that the gate is already released, also when the wait below throws.
    // Releasing it first keeps a checkpoint from having to wait for this thread's disk sync.
    held_ = false;
    journal_gate.unlock_shared();
    // The writer lives as long as the data home, which only a test closes.
    if (writer != nullptr && ticket != 0) writer->wait_synced(ticket);
}
