// Every change to the store takes one path: it is checked against the store
// and described as records (change_record.h) before anything changes; the
// records are appended to the journal and synced; then they are applied by
// apply_change_record(), the function a start's replay calls too. So a
// change the journal could not hold is never seen by anyone, and what a
// reply acknowledges is what a restart finds.
//
// Order. Records are applied in the order they were appended. Saves overlap:
// a save is checked against the store as the saves before it will leave it,
// so concurrent saves share the journal's writes and syncs. Every other
// change waits until the changes before it are applied, and the changes after
// it wait for it. Searches go on throughout: the store is locked only while
// records are applied.
//
// Failure. When a record cannot be written or synced, or cannot be applied
// once synced, that change and every change appended after it fail with the
// journal's error, and later changes are refused until a checkpoint succeeds
// (journal.h). Without a data home the same path runs, and nothing is
// written.
//
// Locks: each function takes journal_gate shared for its whole length, and
// the store's locks (change_lock, or removal_lock's) only to apply.
#ifndef VISTREL_DB_CHANGES_H_
#define VISTREL_DB_CHANGES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "db/journal/journal.h"
#include "db/store/store.h"

int64_t insert_entries(std::vector<embedding_t> vectors, std::vector<std::string> metas)
    EXCLUDES(journal_gate, db_mutex);
/*!
    requires
        - metas.size() == vectors.size()
    ensures
        - the entries are appended to the store, in order, and journaled;
          returns the index of the newest entry of the store (-1 for none)
    throws
        - what insert_db throws for the first entry the store refuses: the
          entries before it were appended and journaled, none after it
        - std::runtime_error, std::system_error: the journal refuses changes
          or could not be written; nothing was appended
!*/

void rebuild_index() EXCLUDES(journal_gate, db_mutex);
/*!
    ensures
        - init_faiss_db(), journaled (a placeholder it inserts with it)
    throws
        - the journal's errors, as insert_entries; what init_faiss_db
          throws (the journal then refuses changes until a checkpoint)
!*/

void clear_entries() EXCLUDES(journal_gate, db_mutex);
/*!
    ensures
        - clear_db(), journaled
    throws
        - the journal's errors, as insert_entries
!*/

void set_entry_meta(uint64_t index, const std::string& meta) EXCLUDES(journal_gate, db_mutex);
/*!
    ensures
        - set_meta_db(index, meta), journaled
    throws
        - what set_meta_db throws (nothing changed); the journal's errors
!*/

size_t rename_entries(const std::string& from, const std::string& to)
    EXCLUDES(journal_gate, db_mutex);
/*!
    ensures
        - rename_meta_db(from, to), journaled; returns what it returns
    throws
        - what rename_meta_db throws (nothing changed); the journal's errors
!*/

struct deleted_t {
    size_t deleted = 0;
    size_t first_moved = 0;  // the lowest index deleted; dbsize() when none was
};

deleted_t delete_entries(std::vector<int64_t> indices) EXCLUDES(journal_gate, db_mutex);
/*!
    ensures
        - delete_entries_db(indices), journaled when it deletes any
    throws
        - what delete_entries_db throws (nothing changed); the journal's
          errors
!*/

deleted_t delete_entries_tagged(const std::string& meta) EXCLUDES(journal_gate, db_mutex);
/*!
    ensures
        - delete_entries(indices_tagged_db(meta)), in one step
    throws
        - what indices_tagged_db throws (nothing changed); as delete_entries
!*/

#endif  // VISTREL_DB_CHANGES_H_
