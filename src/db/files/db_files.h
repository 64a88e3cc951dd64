// Saving the store and its index as a pair of files, and restoring them.
//
// base + ".index": the index in faiss's own format (faiss::write_index).
// base + ".db":    db, dbids and dbmeta in dlib's serialisation, back to back.
//
// Every file call goes through the file_system given (POSIX unless a test
// substitutes one). Both functions take files_mutex, then changes_mutex and
// db_mutex: a save holds changes_mutex, and db_mutex shared, for the whole
// replacement of the pair, written straight from the store and the index,
// which no change touches meanwhile (a dump sees a snapshot); searches go on
// throughout, since changes wait on changes_mutex, not on db_mutex. A load
// holds them and entries_mutex exclusively (removal_lock) only to put the new
// store in place.
#ifndef VISTREL_DB_DB_FILES_H_
#define VISTREL_DB_DB_FILES_H_

#include <string>

#include "db/files/file_system.h"
#include "db/store/store.h"
#include "util/mutex.h"

// Held for the whole of a save or a load, so that they replace and read the
// pair one at a time.
extern checked_mutex files_mutex ACQUIRED_BEFORE(entries_mutex, changes_mutex, db_mutex);

void check_pair_location(const std::string& filename);
/*!
    ensures
        - returns when filename is a base name that a pair can be loaded from
          and saved under: no NUL, no name of the pair or its temporary files
          longer than NAME_MAX, a last part that is neither empty (a name
          ending in '/') nor "." or "..", in a directory that exists
    throws
        - std::invalid_argument saying what is wrong
!*/

unsigned long write_db_to_file(std::string filename, file_system& files = posix_file_system())
    EXCLUDES(files_mutex, changes_mutex, db_mutex);
/*!
    ensures
        - filename.index and filename.db hold a snapshot of the index and the
          store as they were when the call took changes_mutex, replaced
          together (see durable_pair.h) through files
        - searches (db_mutex shared) are answered throughout, whatever
          changes wait for the save
        - returns the size in bytes of filename.db
    throws
        - std::invalid_argument: filename holds a NUL character, or a name of
          the pair or of its temporary files would be longer than NAME_MAX
        - std::runtime_error: there is no index to save, or a name of the pair
          or of its temporary files holds something that is not a regular file
        - std::system_error: a file could not be written
        In both cases no file named filename.index or filename.db was created,
        truncated or replaced.
!*/

void read_db_from_file(std::string filename, file_system& files = posix_file_system())
    EXCLUDES(files_mutex, entries_mutex, changes_mutex, db_mutex);
/*!
    ensures
        - the store holds the entries of filename.db and faiss_db the index of
          filename.index; quantizer is null (the loaded index owns its own)
    throws
        - std::invalid_argument: as for write_db_to_file
        - std::runtime_error "both .index and .db files should exist for " +
          filename: a file of the pair is missing
        - std::runtime_error: a file of the pair, or a leftover temporary
          file, is not a regular file (a symbolic link is not followed)
        - faiss::FaissException: the index file cannot be read
        - dlib::serialization_error: the entries file is not three vectors,
          or its counts claim more entries than its size can hold
        - std::runtime_error naming both counts and dblimit: the entries
          file holds more than dblimit + 1 entries (the placeholder and
          dblimit more), which this build's store cannot hold
        - std::runtime_error naming the entry and the length: an entry holds
          a tag longer than max_tag_bytes
        - std::runtime_error: the two files do not fit together (dimension,
          vector count, lengths or ids), or the index's vectors are not the
          first of the entries' vectors, value for value, each labelled by its
          entry ("do not belong together"): a pair mixed from two dumps
        - std::runtime_error naming the file and the bytes: a file holds bytes
          after the end its counts give. The index file's size is checked
          against its counts before it is read, and the entries file is
          parsed as it is read, so such bytes are not held in memory
        In every case the store and the index are as they were.
!*/

#endif  // VISTREL_DB_DB_FILES_H_
