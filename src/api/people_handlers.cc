/*
 * Answers the requests that count, list, re-tag and delete entries by tag. The helpers turn JSON
 * members into checked C++ values and throw on a bad one; a handler that takes parameters reads
 * them all before it touches the store, and its catch turns whatever was thrown into an error
 * reply. The two handlers that only read take db_mutex here, while the three that change entries
 * leave locking to the functions they call.
 */
#include "api/people_handlers.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/journal/changes.h"
#include "db/store/store.h"

namespace {

// Requests are objects; a member that is missing or null counts as absent.
const json_t* member(const json_t& input, const char* name) {
    if (input.is_null()) return nullptr;
    eAssert(input.is_object(), "The request must be a JSON object");
    const auto found = input.find(name);
    // Points into input, so the result is good only while the caller's request object lives
    // unchanged; the handlers pass their own by-value copy.
    return found != input.end() && !found->is_null() ? &*found : nullptr;
}

const json_t& required(const json_t& input, const char* name, const char* what) {
    const json_t* value = member(input, name);
    eAssert(value != nullptr, std::string("\"") + name + "\" is missing: it must be " + what);
    return *value;
}

// An entry index as the store's functions take it.
int64_t entry_index(const json_t& value, const char* name) {
    // The kind is tested first, so get runs only on an unsigned number: -1 is held as signed and
    // 3.0 as a double, and both are refused. 9223372036854775808 is unsigned but one past the
    // int64_t maximum, so it is refused too.
    const bool fits =
        value.is_number_unsigned() &&
        value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    eAssert(fits, std::string("\"") + name + "\": an entry index is a whole number from 0 to " +
                      std::to_string(std::numeric_limits<int64_t>::max()));
    return value.get<int64_t>();
}

std::string text(const json_t& value, const char* name) {
    eAssert(value.is_string(), std::string("\"") + name + "\" must be a string");
    return value.get<std::string>();
}

size_t page_bound(const json_t& input, const char* name, size_t missing, size_t most) {
    const json_t* value = member(input, name);
    if (value == nullptr) return missing;
    // Values out of range are refused, not clamped: with most at 1000, a count of 1001 gives an
    // error while 0 is accepted.
    const bool fits = value->is_number_unsigned() && value->get<uint64_t>() <= most;
    eAssert(fits, std::string("\"") + name + "\" must be a whole number from 0 to " +
                      std::to_string(most));
    return static_cast<size_t>(value->get<uint64_t>());
}

json_t error_of(const std::exception& e) { return {{"error", e.what()}}; }

}  // namespace

json_t count_embeddings(json_t) {
    // One lock covers both counts, so they describe the same moment.
    reader_lock lock(db_mutex);
    return {{"entries", dbsize()}, {"limit", size_t{dblimit} + 1}, {"searchable", searchable_db()}};
}

json_t list_metas(json_t input) {
    try {
        const size_t offset = page_bound(input, "offset", 0, std::numeric_limits<int64_t>::max());
        const size_t count = page_bound(input, "count", max_metas_per_page, max_metas_per_page);
        std::vector<meta_count_t> page;
        size_t total = 0;
        {
            // Page and total are read under one lock so that they agree; the JSON is built after
            // its release, so changes do not wait for that.
            reader_lock lock(db_mutex);
            page = list_metas_db(offset, count);
            total = distinct_metas_db();
        }
        json_t metas = json_t::array();
        for (meta_count_t& each : page) {
            metas.push_back({{"entries", each.entries}, {"meta", std::move(each.meta)}});
        }
        return {{"metas", std::move(metas)}, {"total", total}};
    } catch (const std::exception& e) {
        return error_of(e);
    }
}

json_t set_meta(json_t input) {
    try {
        const int64_t index = entry_index(required(input, "index", "an entry index"), "index");
        const std::string meta = text(required(input, "meta", "a string"), "meta");
        set_entry_meta(static_cast<uint64_t>(index), meta);
        return {{"message", "ok"}};
    } catch (const std::exception& e) {
        return error_of(e);
    }
}

json_t rename_meta(json_t input) {
    try {
        const std::string from = text(required(input, "from", "a string"), "from");
        const std::string to = text(required(input, "to", "a string"), "to");
        const size_t renamed = rename_entries(from, to);
        return {{"renamed", renamed}};
    } catch (const std::exception& e) {
        return error_of(e);
    }
}

json_t delete_embeddings(json_t input) {
    try {
        const json_t* listed = member(input, "indices");
        const json_t* tagged = member(input, "meta");
        // A null member counts as absent here too, so {"indices": [4], "meta": null} deletes by
        // index.
        eAssert((listed != nullptr) != (tagged != nullptr),
                "Give either \"indices\" (a list of entry indices) or \"meta\" (a tag)");
        std::vector<int64_t> indices;
        if (listed != nullptr) {
            eAssert(listed->is_array(), "\"indices\" must be a list of entry indices");
            indices.reserve(listed->size());
            // The whole list is converted before anything is deleted, so one bad element refuses
            // the request with the store untouched.
            for (const json_t& each : *listed) indices.push_back(entry_index(each, "indices"));
        }
        const deleted_t outcome = tagged != nullptr ? delete_entries_tagged(text(*tagged, "meta"))
                                                    : delete_entries(std::move(indices));
        // Deleting 2 and 5 gives first_moved 2: the entry that was at 4 is now at 3, and the one
        // at 7 is now at 5.
        return {{"deleted", outcome.deleted}, {"first_moved", outcome.first_moved}};
    } catch (const std::exception& e) {
        return error_of(e);
    }
}
