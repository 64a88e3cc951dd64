// The journal: every change a reply acknowledges, on disk before the reply.
//
// With a data home (a base name: the pair base.index + base.db, the journal
// base.journal beside it), the state clients were last told is the pair plus
// the journal replayed on it. Each change is applied to the store and its
// record appended, both under db_mutex, so the journal's order is the order
// the changes were made in; the handler then releases its locks and waits
// until its record is synced. Concurrent changes share one write and one
// sync (group commit): the first waiter writes and syncs everything pending,
// the others wait for it.
//
// File format. The file starts with the 8 bytes "VSTRLJ01", then records:
//   length   u32  bytes of payload
//   type     u8   record_type
//   head_crc u32  CRC-32 (zlib) of length and type
//   body_crc u32  CRC-32 of the payload
//   payload
// Integers are little-endian; floats are stored as their 4 bytes. The first
// record is the header: the fingerprint of the pair the journal extends.
//
// Which pair a journal extends. A dump under the base name is a checkpoint:
// under journal_gate held exclusively (no change in between) the journal is
// synced, the pair replaced (durable_pair.h), and then a new journal written
// as base.journal.next with the new pair's fingerprint in its header, synced
// and renamed over base.journal. The fingerprint is the size and CRC-32 of
// both files of the pair; the pair's format is unchanged. At start:
//   - the journal's fingerprint is the pair's: its records are replayed;
//   - it is not: the checkpoint that wrote this pair ended before the journal
//     was reset, and every change of the journal is in the pair already
//     (it was synced before the pair was written); the journal is set aside
//     as base.journal.old and a new one started, so nothing is applied twice.
// A crash before the pair's commit leaves the old pair and the old journal,
// which extends it. Replaying a journal on a pair with the same fingerprint
// gives the state the journal gave: the pair holds the whole state (entries
// and index) and replay is deterministic.
//
// Damage. A record cut short or failing its checksum at the end of the file,
// or a tail of zero bytes, is what a crash in mid-append leaves: its change
// was never acknowledged. It is dropped with a console line and the file is
// cut there. Damage followed by anything else refuses the start, naming the
// file and the offset.
//
// Failure. A journal that cannot be written or synced refuses every later
// change (the store may hold changes the journal lacks) until a checkpoint
// succeeds, which writes the whole state and a new journal.
//
// A load (of any pair) is a checkpoint too: the loaded state becomes the
// data home's pair, so no journal record ever names another file.
//
// Locks: journal_gate, then files_mutex, then db_mutex. Every change holds the
// gate shared while it applies and records; a checkpoint holds it
// exclusively.
#ifndef VISTREL_DB_JOURNAL_H_
#define VISTREL_DB_JOURNAL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/db_files.h"
#include "db/file_system.h"
#include "db/store.h"
#include "util/mutex.h"

extern checked_shared_mutex journal_gate ACQUIRED_BEFORE(files_mutex);

enum class record_type : uint8_t {
    header = 1,           // pair_fingerprint_t
    inserted = 2,         // u32 count, then per entry: u32 tag length, tag, dim floats
    reindexed = 3,        // empty: init_faiss_db() over the store as it is
    cleared = 4,          // empty: clear_db()
    meta_set = 5,         // u64 index, u32 tag length, tag: set_meta_db()
    meta_renamed = 6,     // u32 length, old tag, u32 length, new tag: rename_meta_db()
    entries_deleted = 7,  // u32 count, u64 index per entry: delete_entries_db()
};

constexpr size_t journal_frame_bytes = 13;

struct pair_fingerprint_t {
    uint64_t index_size = 0;
    uint32_t index_crc = 0;
    uint64_t db_size = 0;
    uint32_t db_crc = 0;
    bool operator==(const pair_fingerprint_t& other) const {
        return index_size == other.index_size && index_crc == other.index_crc &&
               db_size == other.db_size && db_crc == other.db_crc;
    }
    bool operator!=(const pair_fingerprint_t& other) const { return !(*this == other); }
};

std::string journal_record(record_type type, std::string_view payload);
/*!
    ensures
        - returns the record's bytes: frame and payload
!*/

struct journal_scan_t {
    pair_fingerprint_t base;
    size_t records = 0;      // after the header
    size_t valid_bytes = 0;  // the file up to the end of the last whole record
    bool torn_tail = false;  // bytes after valid_bytes were dropped
};

journal_scan_t scan_journal(std::string_view bytes, const std::string& path,
                            void (*apply)(record_type, std::string_view, void*), void* context);
/*!
    requires
        - apply != nullptr
    ensures
        - calls apply(type, payload, context) for each record after the
          header, in order, and returns what the scan found
    throws
        - std::runtime_error naming path and the offset: the file does not
          start with the magic and a whole header, or a record is damaged and
          something other than zero bytes follows it
        - whatever apply throws
!*/

pair_fingerprint_t journal_header(std::string_view bytes, const std::string& path);
/*!
    ensures
        - returns the fingerprint in the header of the journal whose bytes
          start bytes; nothing after the header is read
    throws
        - std::runtime_error naming path and the offset: the bytes do not
          start with the magic and a whole header
!*/

void apply_journal_record(record_type type, std::string_view payload) REQUIRES(db_mutex);
/*!
    ensures
        - the change the record describes is made to the store
    throws
        - std::runtime_error: the payload is malformed or the store refuses
          the change (an insert beyond the limit)
!*/

void open_data_home(const std::string& base, file_system& files = posix_file_system())
    EXCLUDES(journal_gate, files_mutex, db_mutex);
/*!
    requires
        - no data home is open; the store holds the start-up state (a
          placeholder and an index over it)
    ensures
        - the store is the pair under base with its journal replayed on it; a
          base none of whose pair files exists keeps the start-up state,
          which is written as the pair (a checkpoint)
        - base is the data home: later changes are journaled
        - writes to standard output how many entries were loaded from where,
          and a line for a torn tail dropped or a journal set aside
        - a journal longer than its pair is followed by a checkpoint (its
          failure is told on standard output, and the journal goes on)
    throws
        - std::runtime_error "VISTREL_LOAD: ..." naming the file: the pair
          cannot be loaded, the journal is damaged, or a journal exists
          without its pair; no file was changed then
        - std::system_error: a file could not be written
!*/

void close_data_home() EXCLUDES(journal_gate, files_mutex, db_mutex);
/*!
    ensures
        - no data home is open; nothing is written (the journal holds every
          acknowledged change already)
!*/

bool has_data_home() EXCLUDES(journal_gate);
/*!
    ensures
        - returns whether a data home is open
!*/

unsigned long checkpoint() EXCLUDES(journal_gate, files_mutex, db_mutex);
/*!
    requires
        - a data home is open
    ensures
        - the pair under the data home's base holds the whole state and the
          journal is empty (see above); returns the size of base.db
    throws
        - std::runtime_error "There is no index to save...": after a clear;
          nothing was written and the journal goes on
        - std::system_error and what write_db_to_file throws: the journal
          goes on if the pair is still the one it extends; otherwise later
          changes are refused until a checkpoint succeeds
!*/

unsigned long dump_pair(const std::string& filename) EXCLUDES(journal_gate, files_mutex, db_mutex);
/*!
    ensures
        - write_db_to_file(filename), through the data home's file system
          when there is one, as a checkpoint when filename names the data
          home's pair
!*/

void load_pair(const std::string& filename) EXCLUDES(journal_gate, files_mutex, db_mutex);
/*!
    ensures
        - read_db_from_file(filename); with a data home, through its file
          system and followed by a checkpoint before any other change
    throws
        - what read_db_from_file throws (nothing changed) or what checkpoint
          throws (the loaded state stays in memory, and later changes are
          refused until a checkpoint succeeds)
!*/

// One acknowledged change: holds journal_gate shared from construction until
// commit() or destruction. Without a data home every call does nothing but
// the locking.
class SCOPED_CAPABILITY journaled_change {
public:
    journaled_change() ACQUIRE_SHARED(journal_gate);
    /*!
        throws
            - std::runtime_error: the journal failed and no checkpoint has
              succeeded since; the gate is not held then
    !*/
    ~journaled_change() RELEASE();
    journaled_change(const journaled_change&) = delete;
    journaled_change& operator=(const journaled_change&) = delete;

    void inserted(size_t first) REQUIRES(db_mutex) REQUIRES_SHARED(journal_gate);
    /*!
        ensures
            - entries first .. dbsize()-1 are recorded as inserted (nothing
              when there are none)
    !*/
    void reindexed() REQUIRES(db_mutex) REQUIRES_SHARED(journal_gate);
    void cleared() REQUIRES(db_mutex) REQUIRES_SHARED(journal_gate);
    void meta_set(size_t index) REQUIRES(db_mutex) REQUIRES_SHARED(journal_gate);
    /*!
        requires
            - index < dbsize()
        ensures
            - entry index is recorded as tagged with the tag it holds now
    !*/
    void meta_renamed(const std::string& from, const std::string& to) REQUIRES(db_mutex)
        REQUIRES_SHARED(journal_gate);
    void entries_deleted(const std::vector<int64_t>& indices) REQUIRES(db_mutex)
        REQUIRES_SHARED(journal_gate);
    /*!
        ensures
            - the entries at indices (as delete_entries_db takes them) are
              recorded as deleted
    !*/

    void commit() RELEASE();
    /*!
        ensures
            - releases the gate; returns once every record of this change is
              synced to disk
        throws
            - std::system_error: the journal could not be written or synced
    !*/

private:
    // bytes: journal_frame_bytes of room for the frame, then the payload.
    void record(record_type type, std::string bytes) REQUIRES(db_mutex)
        REQUIRES_SHARED(journal_gate);

    bool held_ = true;
    uint64_t ticket_ = 0;
};

#endif  // VISTREL_DB_JOURNAL_H_
