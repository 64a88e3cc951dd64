// The journal: every change a reply acknowledges, on disk before the reply.
//
// With a data home (a base name: the pair base.index + base.db, the journal
// base.journal beside it), the state clients were last told is the pair plus
// the journal replayed on it. A change's record is appended and synced
// before the change is applied (changes.h), and records are applied in the
// order they were appended. Concurrent changes share one write and one sync
// (group commit): the first waiter writes and syncs everything pending, the
// others wait for it.
//
// File format. The file starts with the 8 bytes "VSTRLJ01", then records:
//   length   u32  bytes of payload
//   type     u8   record_type
//   head_crc u32  CRC-32 (zlib) of length and type
//   body_crc u32  CRC-32 of the payload
//   payload
// Integers are little-endian; payloads are change_record.h's. The first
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
// cut there. Damage followed by more bytes is what a power loss leaves when
// the disk wrote the last unsynced batch out of order: every record synced
// lies before the first damaged one (a sync makes every byte written before
// it durable), so the records before it are replayed, the bytes from it on
// are copied to a file of their own beside the journal (nothing is
// destroyed), and the journal is cut there. A file that does not start with
// the magic and a header refuses the start, naming the file and the offset.
//
// Failure. A change is written and synced before it is applied (changes.h):
// a change whose record could not be written or synced is never applied, and
// its reply is the error. The journal is then cut back to what was synced,
// and every later change is refused until a checkpoint succeeds, which
// writes the whole state and a new journal.
//
// Size. The journal is checkpointed by a thread of its own when it grows
// past the larger of the pair's size and a floor: a start replays at most
// that much, one record in memory at a time.
//
// A load (of any pair) is a checkpoint too: the loaded state becomes the
// data home's pair, so no journal record ever names another file.
//
// Locks: journal_gate, then files_mutex, then db_mutex. Every change holds the
// gate shared from before its record is written until it is applied; a
// checkpoint holds it exclusively.
#ifndef VISTREL_DB_JOURNAL_H_
#define VISTREL_DB_JOURNAL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/files/db_files.h"
#include "db/files/file_system.h"
#include "db/journal/change_record.h"
#include "db/store/store.h"
#include "util/mutex.h"

extern checked_shared_mutex journal_gate ACQUIRED_BEFORE(files_mutex);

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

struct journal_options_t {
    // The journal is checkpointed while serving once it holds more bytes
    // than this and than its pair.
    uint64_t checkpoint_floor_bytes = uint64_t{64} << 20;
};

void open_data_home(const std::string& base, file_system& files = posix_file_system(),
                    journal_options_t options = {}) EXCLUDES(journal_gate, files_mutex, db_mutex);
/*!
    requires
        - no data home is open; the store holds the start-up state (a
          placeholder and an index over it)
    ensures
        - the store is the pair under base with its journal replayed on it; a
          base none of whose pair files exists keeps the start-up state,
          which is written as the pair (a checkpoint)
        - base is the data home: later changes are journaled, and a thread
          checkpoints it whenever the journal outgrows its bound
        - writes to standard output how many entries were loaded from where,
          and a line for a torn tail dropped, a damaged tail set aside or a
          journal set aside
        - a journal longer than its pair is followed by a checkpoint (its
          failure is told on standard output, and the journal goes on)
    throws
        - std::runtime_error "VISTREL_LOAD: ..." naming the file: the pair
          cannot be loaded, the journal does not start as one or holds a
          record the store refuses, or a journal exists without its pair;
          no file was changed then
        - std::system_error: a file could not be written
!*/

void close_data_home() EXCLUDES(journal_gate, files_mutex, db_mutex);
/*!
    ensures
        - no data home is open and its checkpoint thread has ended; nothing
          is written (the journal holds every acknowledged change already)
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

// What the change path (changes.h) asks of the journal. Each call requires
// journal_gate held shared; without a data home each does nothing.

void check_journal_accepts_changes() REQUIRES_SHARED(journal_gate);
/*!
    throws
        - std::runtime_error "The journal <path> could not be written: changes
          are refused until a dump to <base> succeeds": a write or a sync of
          the journal failed, and no checkpoint has succeeded since
!*/

uint64_t append_to_journal(change_record_t record) REQUIRES_SHARED(journal_gate);
/*!
    ensures
        - the record is queued for the journal's next write, after every record
          queued before it; returns the ticket to wait for (0: no data home)
!*/

void wait_for_journal(uint64_t ticket) REQUIRES_SHARED(journal_gate);
/*!
    ensures
        - returns once every record up to ticket is written and synced
    throws
        - std::system_error "Unable to write the journal <path>": a write or a
          sync failed; the journal was cut back to what was synced before,
          and later changes are refused until a checkpoint succeeds
!*/

void refuse_changes_until_checkpoint() REQUIRES_SHARED(journal_gate);
/*!
    ensures
        - later changes are refused until a checkpoint succeeds: the store
          lacks a change the journal holds (applying a synced record failed)
!*/

#endif  // VISTREL_DB_JOURNAL_H_
