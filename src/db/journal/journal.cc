/*
 * Keeps a data home on disk as a pair of files plus a journal of the changes made since that pair
 * was written. The journal's header holds the pair's sizes and CRC-32s, which tell a start whether
 * to replay the journal or set it aside. Opening loads the pair, replays the journal and leaves a
 * writer appending after the last whole record. A checkpoint writes the store as a new pair, then
 * starts a new journal for it. These steps share one data home pointer, guarded by journal_gate.
 */
#include "db/journal/journal.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "db/files/durable_pair.h"
#include "db/journal/durability_report.h"
#include "db/journal/journal_writer.h"
#include "db/journal/little_endian.h"

// Changes hold this shared from start to end; opening, loading, checkpoints and closing take it
// exclusively. So none of those four meets a change that is in the journal but not yet in the
// store.
checked_shared_mutex journal_gate;

namespace {

constexpr char magic[] = "VSTRLJ01";
// The array's closing null is left out: 9 - 1 = 8 bytes.
constexpr size_t magic_bytes = sizeof magic - 1;
constexpr size_t fingerprint_bytes = 8 + 4 + 8 + 4;
constexpr size_t read_chunk = size_t{1} << 20;

// Passing the result of one call as crc to the next gives the checksum of the joined bytes, so a
// file can be summed in chunks.
uint32_t crc_of(const char* data, size_t size, uint32_t crc = 0) {
    return static_cast<uint32_t>(
        crc32_z(crc, reinterpret_cast<const unsigned char*>(data), static_cast<z_size_t>(size)));
}

// With the 13-byte frame that framed() builds, this is 8 + 13 + 24 = 45 bytes, the offset of the
// first change record.
constexpr size_t header_bytes = magic_bytes + journal_frame_bytes + fingerprint_bytes;

// The order and widths here are the on-disk layout: read_journal_header() reads the same fields
// back at payload offsets 0, 8, 12 and 20, so the two must change together.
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
        // The descriptor is a plain int that nothing closes on a throw, so it is closed by hand
        // before the error leaves.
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

// Reads both files back whole from disk, so its cost grows with the pair.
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

// The record's frame written into the room its bytes keep for it.
std::string framed(change_record_t record) {
    std::string& bytes = record.bytes;
    // The record's bytes must already begin with journal_frame_bytes of room. The length stored in
    // the frame counts the payload alone: 40 bytes with a 13-byte frame give 27.
    const size_t length = bytes.size() - journal_frame_bytes;
    std::string frame;
    put_u32(frame, static_cast<uint32_t>(length));
    frame.push_back(static_cast<char>(record.type));
    // This checksum covers the four length bytes and the type byte, so a replay can check the
    // length before using it to find and read the payload, which has its own checksum below.
    put_u32(frame, crc_of(frame.data(), 5));
    put_u32(frame, crc_of(bytes.data() + journal_frame_bytes, length));
    bytes.replace(0, journal_frame_bytes, frame);
    // bytes is a reference into the parameter, so without the move the whole payload would be
    // copied.
    return std::move(bytes);
}

// The state of the one open data home. The writer, the pair's fingerprint and the checkpoint
// thread belong together and are replaced or freed under the exclusive gate.
struct data_home_t {
    std::string base;
    std::string canonical_base;
    file_system* files = nullptr;
    journal_options_t options;
    // The fingerprint in the header of the journal in use. A checkpoint compares it with the files
    // on disk to learn whether that journal still extends them.
    pair_fingerprint_t pair;
    // Declared before writer, which is given a pointer to it: members are destroyed in reverse
    // order, so the writer goes first.
    std::unique_ptr<checkpoint_thread> checkpoints;
    std::unique_ptr<journal_writer> writer;

    // The journal's size at which it is checkpointed while serving.
    uint64_t checkpoint_bound() const {
        // With a floor of 1000 bytes, a pair of 300 + 400 gives 1000 and a pair of 900 + 600 gives
        // 1500. The floor keeps a small pair from being rewritten after every few changes.
        return std::max(options.checkpoint_floor_bytes, pair.index_size + pair.db_size);
    }
};

// Set by open_data_home before the server starts, changed only by a
// checkpoint; read by every change. Never destroyed at exit, when the file
// system it writes through may be gone already: only close_data_home frees it.
data_home_t* home GUARDED_BY(journal_gate) = nullptr;

std::string journal_path(const std::string& base) { return base + ".journal"; }

std::string pair_name_of(const std::string& base) { return base + ".index and " + base + ".db"; }

// Lets dump_pair() recognise the data home under another spelling, such as a relative path or one
// through a symbolic link. The path need not exist; when it cannot be resolved, base is returned
// as given.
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
    // A crash between the creation and the rename below leaves this file behind. It never became
    // the journal, so it holds no changes.
    if (kind_of(files, next) == file_kind::regular) {
        throw_if_error(files.unlink(next), "Unable to remove " + next);
    }
    int fd;
    throw_if_error(files.create_new(next, fd), "Unable to create " + next);
    std::string bytes(magic, magic_bytes);
    bytes += framed(record_of(record_type::header, fingerprint_payload(print)));
    std::error_code error = write_all(files, fd, bytes.data(), bytes.size());
    // Synced before the rename, so that the journal's name never leads to a header that a power
    // loss could still take away.
    if (!error) error = files.sync(fd);
    if (!error) error = files.rename(next, path);
    if (error) {
        files.close(fd);
        files.unlink(next);
        throw_error(error, "Unable to start the journal " + path);
    }
    try {
        // The rename itself lasts through a power loss only once the directory is synced, so no
        // descriptor is handed out before that.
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
    const auto began = std::chrono::steady_clock::now();
    const auto noted = [began](bool written) {
        note_checkpoint(written, std::chrono::steady_clock::now() - began);
    };
    try {
        data.writer->flush();
    } catch (const std::system_error&) {
        // The state in memory is what the checkpoint writes, so a journal
        // that failed is mended by it.
    }
    unsigned long size = 0;
    try {
        // The pair must be written before the new journal. A crash between the two leaves the new
        // pair beside a journal whose header names the earlier one, and the next start sets that
        // journal aside instead of applying its changes twice.
        size = write_db_to_file(data.base, *data.files);
        const pair_fingerprint_t written = fingerprint_pair(*data.files, data.base);
        const int fd = start_journal(*data.files, data.base, written);
        // Set before restart(), because checkpoint_bound() computes the new journal's bound from
        // this pair.
        data.pair = written;
        data.writer->restart(fd, journal_path(data.base), header_bytes, data.checkpoint_bound());
    } catch (const std::exception&) {
        // The journal in use goes on only when it still extends the pair on
        // disk.
        bool extends = false;
        // If the write failed before the pair's files changed, the fingerprints still match and
        // changes may go on. If the pair was replaced but the new journal could not be started,
        // they differ, and a restart would not replay anything appended to the old journal, so the
        // writer is made to fail. A pair that cannot be read counts as changed.
        try {
            extends = fingerprint_pair(*data.files, data.base) == data.pair;
        } catch (const std::exception&) {
        }
        if (!extends) data.writer->fail(std::make_error_code(std::errc::io_error));
        noted(false);
        throw;
    }
    noted(true);
    return size;
}

// Both locks matter to the answer: db_mutex covers only the read, and the gate that callers hold
// exclusively keeps journaled changes out afterwards.
bool has_index() EXCLUDES(db_mutex) {
    reader_lock lock(db_mutex);
    return faiss_db != nullptr;
}

// The checkpoint thread's work: the journal outgrew its bound.
void checkpoint_grown_journal() EXCLUDES(journal_gate) {
    mutex_lock gate(journal_gate);
    if (home == nullptr) return;
    // Read before the checkpoint, which restarts the writer at the size of a bare header.
    const uint64_t grown = home->writer->size();
    const std::string pair_name = pair_name_of(home->base);
    const auto started = std::chrono::steady_clock::now();
    try {
        eAssert(has_index(), "There is no index to save: call /reindex or /load_database first");
        checkpoint_locked(*home);
    } catch (const std::exception& e) {
        home->writer->postpone_checkpoint(home->checkpoint_bound());
        say("The journal " + journal_path(home->base) + " has grown to " + std::to_string(grown) +
            " bytes, but a checkpoint failed: " + e.what());
        return;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    say("Checkpoint: wrote " + pair_name + " (the journal had grown to " + std::to_string(grown) +
        " bytes) in " + std::to_string(took.count()) + " ms");
}

// What a scan of a journal's records found.
struct journal_scan_t {
    size_t records = 0;
    // Starts after the header, so a journal without records is valid as it stands and new records
    // go right behind the header.
    uint64_t valid_bytes = header_bytes;  // up to the end of the last whole record
    // With none, the file ends exactly where a record ends. With torn, the bad record reaches the
    // end of the file or only zeros follow from its start. With damaged, other bytes follow. The
    // last two are both cut, but only a damaged tail is copied to a file first.
    enum class tail_kind { none, torn, damaged } tail = tail_kind::none;
    std::string problem;  // what is wrong at valid_bytes
};

std::runtime_error damaged_at(const std::string& path, uint64_t offset, const std::string& what) {
    return std::runtime_error("the journal " + path + " is damaged at offset " +
                              std::to_string(offset) + ": " + what);
}

// The fingerprint in the header of the journal open on fd, size bytes long.
pair_fingerprint_t read_journal_header(file_system& files, int fd, uint64_t size,
                                       const std::string& path) {
    char bytes[header_bytes];
    size_t got = 0;
    throw_if_error(read_fully_at(files, fd, 0, bytes, std::min<uint64_t>(size, header_bytes), got),
                   "Unable to read " + path);
    // The count is tested first, so that a file shorter than the mark is refused without comparing
    // bytes that were not read.
    if (got < magic_bytes || std::memcmp(bytes, magic, magic_bytes) != 0) {
        throw damaged_at(path, 0, "it does not start as a journal does");
    }
    const char* frame = bytes + magic_bytes;
    const char* payload = frame + journal_frame_bytes;
    const bool whole = got == header_bytes && crc_of(frame, 5) == get_le(frame + 5, 4) &&
                       get_le(frame, 4) == fingerprint_bytes &&
                       crc_of(payload, fingerprint_bytes) == get_le(frame + 9, 4);
    // A bad header stops the start, while a bad last record is merely cut. start_journal() syncs
    // the header before the file gets its name, so a crash in mid-write does not explain this, and
    // without the fingerprint nothing tells which pair the records extend.
    if (!whole) throw damaged_at(path, magic_bytes, "it has no whole header");
    if (static_cast<record_type>(frame[4]) != record_type::header) {
        throw damaged_at(path, magic_bytes, "the first record is not the journal's header");
    }
    pair_fingerprint_t print;
    print.index_size = get_le(payload, 8);
    print.index_crc = static_cast<uint32_t>(get_le(payload + 8, 4));
    print.db_size = get_le(payload + 12, 8);
    print.db_crc = static_cast<uint32_t>(get_le(payload + 20, 4));
    return print;
}

// Whether the file holds only zero bytes from offset on.
bool zeros_from(file_system& files, int fd, uint64_t offset, uint64_t size,
                const std::string& path) {
    std::unique_ptr<char[]> chunk(new char[read_chunk]);
    while (offset < size) {
        size_t got = 0;
        throw_if_error(read_fully_at(files, fd, offset, chunk.get(),
                                     std::min<uint64_t>(read_chunk, size - offset), got),
                       "Unable to read " + path);
        if (got == 0) break;
        // After a crash a file can be longer than what was written to it, and the unwritten part
        // reads as zeros. One other byte is enough to say that something was written there.
        if (std::any_of(chunk.get(), chunk.get() + got, [](char c) { return c != '\0'; })) {
            return false;
        }
        offset += got;
    }
    return true;
}

// Applies each whole record after the header, in order, holding one record
// in memory at a time, until the end or the first damage.
journal_scan_t replay_journal(file_system& files, int fd, uint64_t size, const std::string& path)
    REQUIRES(db_mutex) {
    // Reads records one after another, each placed by the length of the one before. The first that
    // fails a check ends the scan, since nothing after it can be located reliably.
    journal_scan_t scan;
    std::string payload;
    uint64_t pos = header_bytes;
    while (pos < size) {
        const uint64_t rest = size - pos;
        char frame[journal_frame_bytes];
        size_t got = 0;
        bool at_end = false;  // the damage reaches the end of the file
        if (rest < journal_frame_bytes) {
            scan.problem = "a record's frame is cut short";
            at_end = true;
        } else {
            throw_if_error(read_fully_at(files, fd, pos, frame, journal_frame_bytes, got),
                           "Unable to read " + path);
            const uint64_t length = get_le(frame, 4);
            // Checked before length is used, because a corrupt length could ask for up to 4 GiB of
            // memory. A frame of zeros fails here too, as the CRC-32 of five zero bytes is not
            // zero; zeros_from() then decides whether the tail is torn.
            if (crc_of(frame, 5) != get_le(frame + 5, 4)) {
                scan.problem = "a record's frame fails its checksum";
            } else if (length > rest - journal_frame_bytes) {
                // The frame is known to fit, so the subtraction cannot wrap. With 40 bytes left, a
                // 13-byte frame leaves 27, and a length of 30 is cut short.
                scan.problem = "a record is cut short";
                at_end = true;
            } else {
                payload.resize(static_cast<size_t>(length));
                if (length > 0) {
                    throw_if_error(read_fully_at(files, fd, pos + journal_frame_bytes,
                                                 payload.data(), payload.size(), got),
                                   "Unable to read " + path);
                }
                if (crc_of(payload.data(), payload.size()) != get_le(frame + 9, 4)) {
                    scan.problem = "a record fails its checksum";
                    // A bad payload counts as torn only in the last record: with 40 bytes left, a
                    // length of 27 ends at the end of the file (13 + 27), while a length of 20
                    // leaves 7 bytes behind it.
                    at_end = journal_frame_bytes + length == rest;
                }
            }
        }
        if (!scan.problem.empty()) {
            const bool torn = at_end || zeros_from(files, fd, pos, size, path);
            scan.tail = torn ? journal_scan_t::tail_kind::torn : journal_scan_t::tail_kind::damaged;
            break;
        }
        try {
            apply_change_record(static_cast<record_type>(frame[4]), payload);
        } catch (const std::exception& e) {
            // This record passed both checksums, so it is not a broken tail to drop. The start
            // fails instead, and the journal is left as it is.
            throw damaged_at(path, pos, e.what());
        }
        ++scan.records;
        pos += journal_frame_bytes + payload.size();
        // Moves on only once the record is applied, so records and valid_bytes describe the same
        // prefix of the journal.
        scan.valid_bytes = pos;
    }
    return scan;
}

// A name beside path that nothing holds yet.
std::string unused_name(file_system& files, const std::string& path) {
    std::string name = path;
    // The plain name is tried first, then numbers from 2: for a path "x" that exists, "x.2", then
    // "x.3". An earlier copy is thus kept.
    for (int n = 2; kind_of(files, name) != file_kind::absent; ++n) {
        name = path + "." + std::to_string(n);
    }
    return name;
}

// Copies the bytes of the file open on fd from offset to size into a new
// file beside path, synced; returns its name.
std::string keep_tail(file_system& files, int fd, uint64_t offset, uint64_t size,
                      const std::string& path) {
    std::string kept = unused_name(files, path + ".damaged-at-" + std::to_string(offset));
    int out;
    throw_if_error(files.create_new(kept, out), "Unable to create " + kept);
    std::unique_ptr<char[]> chunk(new char[read_chunk]);
    std::error_code error;
    while (!error && offset < size) {
        size_t got = 0;
        error = read_fully_at(files, fd, offset, chunk.get(),
                              std::min<uint64_t>(read_chunk, size - offset), got);
        if (!error && got == 0) break;
        if (!error) error = write_all(files, out, chunk.get(), got);
        offset += got;
    }
    // The copy and, below, its directory entry are synced before the caller goes on to cut the
    // journal. Otherwise a power loss could take the bytes from both places.
    if (!error) error = files.sync(out);
    files.close(out);
    if (error) throw_error(error, "Unable to write " + kept);
    sync_directory_of(files, kept);
    return kept;
}

// Opens the journal at path to append after its first valid_bytes bytes.
int reopen_journal(file_system& files, const std::string& path, uint64_t valid_bytes, bool cut) {
    int fd;
    throw_if_error(files.open_for_appending(path, fd), "Unable to open " + path);
    std::error_code error;
    if (cut) {
        // The bad bytes must go before anything is appended. New records written behind them would
        // be lost to the next replay, which stops at the first bad record.
        error = files.truncate(fd, valid_bytes);
        // Synced so that the cut bytes do not come back after a power loss, with new records
        // behind them.
        if (!error) error = files.sync(fd);
    }
    if (error) {
        files.close(fd);
        throw_error(error, "Unable to cut the journal " + path);
    }
    return fd;
}

// Replays the journal at path on the store when it extends the pair data
// names. Returns the scan, or nothing when the journal extends an earlier
// pair (and so was not replayed).
std::optional<journal_scan_t> replay_if_extends(data_home_t& data, const std::string& path) {
    file_system& files = *data.files;
    int fd;
    throw_if_error(files.open_for_reading(path, fd), "Unable to open " + path);
    std::optional<journal_scan_t> scan;
    try {
        size_t size = 0;
        bool regular = false;
        throw_if_error(files.size_of(fd, size, regular), "Unable to inspect " + path);
        if (!regular) throw std::runtime_error(path + " is not a regular file");
        // Compared before any record is applied, so a journal of another pair leaves the store
        // untouched and the empty result tells the caller to set it aside.
        if (read_journal_header(files, fd, size, path) == data.pair) {
            mutex_lock lock(db_mutex);
            scan = replay_journal(files, fd, size, path);
        }
        if (scan && scan->tail == journal_scan_t::tail_kind::damaged) {
            // Done here, while the journal is still whole: open_data_home() cuts it at valid_bytes
            // after this function returns.
            const std::string kept = keep_tail(files, fd, scan->valid_bytes, size, path);
            say("The journal " + path + " is damaged at offset " +
                std::to_string(scan->valid_bytes) + " (" + scan->problem +
                ") with more after it, as a power loss leaves a batch that was never synced: the " +
                std::to_string(scan->records) +
                " changes before it are kept, and the bytes from there on, which were never "
                "acknowledged, are copied to " +
                kept + " and cut from the journal");
        }
    } catch (...) {
        files.close(fd);
        throw;
    }
    files.close(fd);
    return scan;
}

}  // namespace

void open_data_home(const std::string& base, file_system& files, journal_options_t options) {
    const std::string pair_name = pair_name_of(base);
    const std::string path = journal_path(base);
    // One of the three files is enough to count as a pair, even the .db.next of an unfinished
    // write. A start therefore writes an empty pair only where none of them exists.
    bool pair_absent = true;
    for (const char* suffix : {".index", ".db", ".db.next"}) {
        pair_absent = pair_absent && kind_of(files, base + suffix) == file_kind::absent;
    }
    const bool has_journal = kind_of(files, path) != file_kind::absent;
    // Starting empty here would write a new pair that the journal does not extend, and its changes
    // would not be replayed. So the start is refused and the journal is left alone.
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
    // Built aside and published to home only at the end, so an error on the way leaves home null,
    // as if no data home had been opened.
    auto data = std::make_unique<data_home_t>();
    data->base = base;
    data->canonical_base = canonical(base);
    data->files = &files;
    data->options = options;
    std::optional<journal_scan_t> scan;
    int fd;
    uint64_t journal_bytes = header_bytes;
    if (pair_absent) {
        // The start-up state becomes the pair, so every journal extends one.
        say("No " + pair_name + " yet: starting empty");
        write_db_to_file(base, files);
        data->pair = fingerprint_pair(files, base);
        fd = start_journal(files, base, data->pair);
    } else {
        data->pair = fingerprint_pair(files, base);
        if (has_journal) {
            try {
                scan = replay_if_extends(*data, path);
            } catch (const std::exception& e) {
                throw std::runtime_error(std::string("VISTREL_LOAD: ") + e.what());
            }
            if (!scan) {
                say("The journal " + path + " extends an earlier " + pair_name +
                    ", which holds its changes already: it is kept as " + path +
                    ".old and a new one started");
                throw_if_error(files.rename(path, path + ".old"), "Unable to set aside " + path);
            } else if (scan->tail == journal_scan_t::tail_kind::torn) {
                say("The journal " + path + " ends in a record cut short at offset " +
                    std::to_string(scan->valid_bytes) +
                    " (a crash in mid-write; it was never acknowledged): it is dropped");
            }
        }
        if (scan) {
            fd = reopen_journal(files, path, scan->valid_bytes,
                                scan->tail != journal_scan_t::tail_kind::none);
            // The writer counts from the end of the last whole record, not from the file's former
            // size, since reopen_journal() has cut the rest.
            journal_bytes = scan->valid_bytes;
        } else {
            fd = start_journal(files, base, data->pair);
        }
        const size_t changes = scan ? scan->records : 0;
        reader_lock lock(db_mutex);
        say("Loaded " + std::to_string(dbsize()) + (dbsize() == 1 ? " entry" : " entries") +
            " from " + pair_name + " and " + std::to_string(changes) +
            (changes == 1 ? " change" : " changes") + " from " + path);
    }
    data->checkpoints = std::make_unique<checkpoint_thread>(checkpoint_grown_journal);
    data->writer = std::make_unique<journal_writer>(
        files, path, fd, journal_bytes, data->checkpoint_bound(), data->checkpoints.get());
    note_journal_started(journal_bytes);
    home = data.release();
    // Replaying a journal longer than its pair costs more than writing the
    // pair again: the next start is kept fast by a checkpoint now.
    if (scan && scan->valid_bytes > home->pair.index_size + home->pair.db_size && has_index()) {
        try {
            checkpoint_locked(*home);
            say("The journal " + path + " was longer than " + pair_name +
                ": its changes are written into the pair (a checkpoint)");
        } catch (const std::exception& e) {
            // A failed checkpoint does not fail the start: the store is already loaded and
            // replayed. checkpoint_locked() has made the writer fail if the journal no longer
            // extends the pair.
            say("The journal " + path + " is longer than " + pair_name +
                ", but a checkpoint failed: " + e.what());
        }
    }
}

void close_data_home() {
    checkpoint_thread* checkpoints = nullptr;
    {
        // Held just long enough to fetch the pointer, then released so that stop() can wait for a
        // running checkpoint that itself needs the gate.
        reader_lock gate(journal_gate);
        if (home != nullptr) checkpoints = home->checkpoints.get();
    }
    // Outside the gate, which a checkpoint under way waits for.
    if (checkpoints != nullptr) checkpoints->stop();
    mutex_lock gate(journal_gate);
    // Deleting null does nothing, so this also serves when no data home was opened or it is closed
    // already.
    delete home;
    home = nullptr;
}

bool has_data_home() {
    reader_lock gate(journal_gate);
    return home != nullptr;
}

unsigned long checkpoint() {
    // Waits for the changes under way, which hold the gate shared until they are applied, and
    // keeps new ones out until the new journal is in use.
    mutex_lock gate(journal_gate);
    eAssert(home != nullptr, "There is no data home to checkpoint");
    eAssert(has_index(), "There is no index to save: call /reindex or /load_database first");
    return checkpoint_locked(*home);
}

unsigned long dump_pair(const std::string& filename) {
    {
        reader_lock gate(journal_gate);
        if (!home) return write_db_to_file(filename);
        // A dump to another path leaves the data home's pair and journal as they are, so the
        // shared gate is enough. A dump onto the data home replaces the pair its journal extends,
        // and so has to be a checkpoint.
        if (canonical(filename) != home->canonical_base) {
            return write_db_to_file(filename, *home->files);
        }
    }
    // Called after the shared gate is released, because checkpoint() takes it exclusively and
    // would otherwise wait for this very thread. It checks home again, as the gate was free in
    // between.
    return checkpoint();
}

void load_pair(const std::string& filename) {
    mutex_lock gate(journal_gate);
    if (!home) {
        read_db_from_file(filename);
        return;
    }
    read_db_from_file(filename, *home->files);
    try {
        // The loaded entries replace the state that the journal was extending, and no record
        // describes that. Writing them as the data home's pair, with a new journal, makes a
        // restart find them.
        checkpoint_locked(*home);
    } catch (const std::exception&) {
        // The store no longer is the pair plus the journal.
        home->writer->fail(std::make_error_code(std::errc::io_error));
        throw;
    }
}

// Reads home without taking the gate, so the caller must already hold it; the same goes for the
// three functions below. Without a data home, changes are accepted.
void check_journal_accepts_changes() {
    if (home && home->writer->failed()) {
        throw std::runtime_error("The journal " + journal_path(home->base) +
                                 " could not be written: changes are refused until a dump to " +
                                 home->base + " succeeds");
    }
}

// The ticket returned is what wait_for_journal() takes. Without a data home it is 0, which that
// function treats as nothing to wait for, so callers run the same steps either way.
uint64_t append_to_journal(change_record_t record) {
    return home ? home->writer->append(framed(std::move(record))) : 0;
}

void wait_for_journal(uint64_t ticket) {
    if (home && ticket != 0) home->writer->wait_synced(ticket);
}

// For a change whose record is in the journal but could not be applied: the store and the journal
// then differ, and a checkpoint, which writes the state in memory, brings them together again.
void refuse_changes_until_checkpoint() {
    if (home) home->writer->fail(std::make_error_code(std::errc::io_error));
}
