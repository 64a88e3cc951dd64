// A change to the store as one record: what the journal holds, and what is
// applied to the store. A change is described as records before anything is
// applied; apply_change_record() makes it, for a request as for a replay at
// start, so both give the same store.
//
// Payload formats (integers little-endian, floats as their 4 bytes):
//   inserted         u32 count, then per entry: u32 tag length, tag, dim floats
//   reindexed        empty: init_faiss_db() over the store as it is
//   cleared          empty: clear_db()
//   meta_set         u64 index, u32 tag length, tag: set_meta_db()
//   meta_renamed     u32 length, old tag, u32 length, new tag: rename_meta_db()
//   entries_deleted  u32 count, u64 index per entry: delete_entries_db()
#ifndef VISTREL_DB_CHANGE_RECORD_H_
#define VISTREL_DB_CHANGE_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/store/store.h"

enum class record_type : uint8_t {
    header = 1,  // the journal's own first record (journal.h)
    inserted = 2,
    reindexed = 3,
    cleared = 4,
    meta_set = 5,
    meta_renamed = 6,
    entries_deleted = 7,
};

// Bytes of a record's frame in the journal (journal.h). A record's bytes keep
// this much room before the payload, so that the journal frames it in place:
// a batch's record is megabytes, and each copy of it touches fresh pages.
constexpr size_t journal_frame_bytes = 13;

struct change_record_t {
    record_type type;
    std::string bytes;  // journal_frame_bytes of room, then the payload

    std::string_view payload() const { return std::string_view(bytes).substr(journal_frame_bytes); }
};

change_record_t inserted_record(const std::vector<embedding_t>& vectors,
                                const std::vector<std::string>& metas, size_t count);
/*!
    requires
        - count <= vectors.size(), count <= metas.size()
        - vectors[i].size() == dim for i < count
    ensures
        - returns the record of inserting the first count entries
!*/

change_record_t reindexed_record();
change_record_t cleared_record();
change_record_t meta_set_record(uint64_t index, const std::string& meta);
change_record_t meta_renamed_record(const std::string& from, const std::string& to);
change_record_t entries_deleted_record(const std::vector<int64_t>& indices);

change_record_t record_of(record_type type, std::string_view payload);
/*!
    ensures
        - returns a record of type holding a copy of payload
!*/

void apply_change_record(record_type type, std::string_view payload) REQUIRES(db_mutex);
/*!
    ensures
        - the change the record describes is made to the store
    throws
        - std::runtime_error: the payload is malformed (a count that its
          length cannot hold, bytes missing or left over, an unknown type),
          or the store refuses the change (an insert beyond the limit, an
          index that names no entry); a count is checked against the
          payload's length before anything is allocated for it
        - std::bad_alloc
!*/

#endif  // VISTREL_DB_CHANGE_RECORD_H_
