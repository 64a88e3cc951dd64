// Endpoint handlers that count, list, rename and delete the store's entries
// by tag: the people the store holds.
//
// Each takes its own copy of the request and returns the reply object; a
// refused request gets {"error": message} and changes nothing. Each holds
// db_mutex while it works on the store: shared to read, exclusively to
// change (through change_lock, and removal_lock for a delete), so a search
// sees a change whole or not at all.
#ifndef VISTREL_API_PEOPLE_HANDLERS_H_
#define VISTREL_API_PEOPLE_HANDLERS_H_

#include "api/handler_types.h"

// The most tags one /list_metas reply holds.
constexpr size_t max_metas_per_page = 1000;

json_t count_embeddings(json_t input);
/*!
    ensures
        - returns {"entries": dbsize(), "searchable": searchable_db(),
          "limit": the most entries the store admits (dblimit + 1)}
!*/

json_t list_metas(json_t input);
/*!
    ensures
        - returns {"metas": [{"meta": tag, "entries": count}, ...], "total":
          distinct_metas_db()}: the page list_metas_db("offset", "count")
          of the tags in ascending byte order; "offset" defaults to 0 and
          "count" to max_metas_per_page when missing or null
        - {"error": ...} when the request is not an object, "offset" is not a
          whole number >= 0, or "count" not one from 0 to max_metas_per_page
!*/

json_t set_meta(json_t input);
/*!
    ensures
        - set_meta_db("index", "meta") and returns {"message": "ok"}
        - {"error": ...} when "index" is not a whole number or names no entry,
          or "meta" is not a string or is too long
!*/

json_t rename_meta(json_t input);
/*!
    ensures
        - returns {"renamed": rename_meta_db("from", "to")}
        - {"error": ...} when "from" or "to" is not a string, no entry is
          tagged "from", or "to" is too long
!*/

json_t delete_embeddings(json_t input);
/*!
    ensures
        - deletes the entries at "indices" (a list of whole numbers), or every
          entry tagged "meta" (a string), with delete_entries_db, and returns
          {"deleted": entries deleted, "first_moved": the lowest index deleted
          (the entry count when none was)}: indices below first_moved name
          the entries they named before; every entry kept at or above it
          moved down by the number of deleted indices below it
        - {"error": ...} when both or neither member is given, a member has
          the wrong type, an index names no entry or no entry is tagged
          "meta"
!*/

#endif  // VISTREL_API_PEOPLE_HANDLERS_H_
