// Replacing two files together, so that a crash or an error at any moment
// leaves either both old files or both new ones.
//
// Protocol for the pair (first, second):
//   1. first.next is written and synced; second.part is written and synced.
//   2. second.part is renamed to second.next: the commit point. From here on
//      first.next (if still there) and second.next are complete. The
//      directory is synced.
//   3. first.next is renamed to first, second.next to second. The directory
//      is synced.
// recover_pair() finishes an interrupted step 3 after a commit, or removes
// the leftovers of an uncommitted attempt.
//
// Until first is replaced, a replacement can be withdrawn, committed or not:
// second.next is removed before first.next, since second.next without
// first.next means that first is already replaced. If second.next cannot be
// removed, first.next stays too and the replacement stays committed. What a
// failing replace_pair() leaves, by the step that failed:
//   - step 1: the old pair; each temporary it created is removed.
//   - step 2, the directory sync after it, the check of the pair's types
//     again, or the first rename of step 3: the old pair, the replacement
//     withdrawn.
//   - the second rename of step 3: first is replaced and its old bytes are
//     gone, so the replacement can only be finished: first is new, second
//     old, second.next new; the next recover_pair() finishes it.
//   - the directory sync of step 3: the new pair.
// A temporary whose removal fails too is left for the next recover_pair().
// A failed directory sync means the directory's state on disk is not known:
// after a crash it may be the state before or after any change since the
// last sync, and recover_pair() makes one whole pair of it, old or new.
//
// Only regular files are renamed over or removed: a name of the pair or of a
// temporary file that holds anything else (a FIFO, device, socket, directory
// or symbolic link) is left as it is and the call throws.
//
// Every file-system call goes through the file_system given (POSIX unless a
// test substitutes one). Callers serialise all use of one pair (the database
// files take files_mutex); nothing here locks.
#ifndef VISTREL_DB_DURABLE_PAIR_H_
#define VISTREL_DB_DURABLE_PAIR_H_

#include <cstddef>
#include <functional>
#include <string>

#include "db/files/file_system.h"

void recover_pair(const std::string& first, const std::string& second,
                  file_system& files = posix_file_system());
/*!
    ensures
        - a committed but unfinished replacement of the pair is finished, an
          uncommitted one is undone; first and second are then whole files
          from one replacement (or absent, as before)
        - a committed replacement whose first file cannot be replaced is
          withdrawn, leaving the old pair
    throws
        - std::system_error: a rename, removal or directory sync failed; the
          files are as the protocol above leaves them, and a later call
          finishes the recovery
        - std::runtime_error: a temporary name, or (when a committed
          replacement is to be finished) first or second, holds something
          that is not a regular file; nothing was renamed or removed
!*/

// Takes a file's bytes, in order, in pieces of any size.
using byte_sink_t = std::function<void(const char* data, size_t size)>;
// Gives a file's bytes to the sink it is called with.
using file_writer_t = std::function<void(const byte_sink_t& sink)>;

void replace_pair(const std::string& first, const file_writer_t& write_first,
                  const std::string& second, const file_writer_t& write_second,
                  file_system& files = posix_file_system());
/*!
    requires
        - each writer gives its file's bytes to the sink, and lets whatever
          the sink throws pass
    ensures
        - as replace_pair below, with first holding what write_first gave and
          second what write_second gave; the bytes are written as they are
          given, and no file's whole contents need be held in memory
    throws
        - as replace_pair below; the sink throws std::system_error ("Unable
          to write" and the path) when a piece cannot be written
        - whatever a writer throws, after its file is removed; what the
          protocol leaves is then as for a failed write
!*/

void replace_pair(const std::string& first, const std::string& first_bytes,
                  const std::string& second, const std::string& second_bytes,
                  file_system& files = posix_file_system());
/*!
    ensures
        - first holds first_bytes and second holds second_bytes, both synced
          to disk
    throws
        - std::system_error: a file could not be written, synced, renamed or
          removed. Unless the failure came after first was replaced (the
          second rename of step 3, or the directory sync after it), no file
          named first or second was created, truncated or replaced, and no
          temporary file is left (unless its removal failed too)
        - std::runtime_error: first, second or a temporary name holds
          something that is not a regular file; nothing was written, or what
          was written is withdrawn
!*/

#endif  // VISTREL_DB_DURABLE_PAIR_H_
