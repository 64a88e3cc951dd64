// Replacing two files together, so that a crash or an error at any moment
// leaves either both old files or both new ones.
//
// Protocol for the pair (first, second):
//   1. first.next is written and synced; second.part is written and synced.
//   2. second.part is renamed to second.next: the commit point. From here on
//      first.next (if still there) and second.next are complete.
//   3. first.next is renamed to first, second.next to second.
// recover_pair() finishes an interrupted step 3 after a commit, or removes
// the leftovers of an uncommitted attempt.
//
// Only regular files are renamed over or removed: a name of the pair or of a
// temporary file that holds anything else (a FIFO, device, socket, directory
// or symbolic link) is left as it is and the call throws.
//
// Callers serialise all use of one pair (the database files take
// files_mutex); nothing here locks.
#ifndef VISTREL_DB_DURABLE_PAIR_H_
#define VISTREL_DB_DURABLE_PAIR_H_

#include <string>

#include "db/file_system.h"

void recover_pair(const std::string& first, const std::string& second,
                  file_system& files = posix_file_system());
/*!
    ensures
        - a committed but unfinished replacement of the pair is finished, an
          uncommitted one is undone; first and second are then whole files
          from one replacement (or absent, as before)
    throws
        - std::system_error: a rename or removal failed
        - std::runtime_error: a temporary name, or (when a committed
          replacement is to be finished) first or second, holds something
          that is not a regular file; nothing was renamed or removed
!*/

void replace_pair(const std::string& first, const std::string& first_bytes,
                  const std::string& second, const std::string& second_bytes,
                  file_system& files = posix_file_system());
/*!
    ensures
        - first holds first_bytes and second holds second_bytes, both synced
          to disk
    throws
        - std::system_error: a file could not be written; no file named first
          or second was created, truncated or replaced, and no temporary file
          is left
        - std::runtime_error: first, second or a temporary name holds
          something that is not a regular file; nothing was written
!*/

#endif  // VISTREL_DB_DURABLE_PAIR_H_
