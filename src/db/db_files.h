// Saving the store and its index as a pair of files, and restoring them.
//
// base + ".index": the index in faiss's own format (faiss::write_index).
// base + ".db":    db, dbids and dbmeta in dlib's serialisation, back to back.
//
// Both functions take files_mutex, then db_mutex: a save holds it shared for
// the whole replacement of the pair, written straight from the store and the
// index; a load holds it exclusively only to put the new store in place.
#ifndef VISTREL_DB_DB_FILES_H_
#define VISTREL_DB_DB_FILES_H_

#include <string>

#include "db/store.h"
#include "util/mutex.h"

// Held for the whole of a save or a load, so that they replace and read the
// pair one at a time.
extern checked_mutex files_mutex ACQUIRED_BEFORE(db_mutex);

unsigned long write_db_to_file(std::string filename) EXCLUDES(files_mutex, db_mutex);
/*!
    ensures
        - filename.index and filename.db hold a snapshot of the index and the
          store, replaced together (see durable_pair.h)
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

void read_db_from_file(std::string filename) EXCLUDES(files_mutex, db_mutex);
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
          vector count, lengths or ids)
        In every case the store and the index are as they were.
!*/

#endif  // VISTREL_DB_DB_FILES_H_
