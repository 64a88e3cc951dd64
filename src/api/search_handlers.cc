/*
 * Answers a batch of searches in three stages. The request's members are first checked and turned
 * into plain values, and a failed check ends in the catch of search_embeddings as an error reply.
 * The search then runs under the store's shared lock, where the tags are copied into answer_t
 * rows. The JSON reply is built from those rows after the lock is released, so its construction
 * does not hold up writers.
 */
#include "api/search_handlers.h"

#include <cmath>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "db/store/store.h"

namespace {

// Nests: "embeddings" at 3 gives "embeddings[3]", and passing that back in with 7 gives
// "embeddings[3][7]".
std::string member_at(const char* member, size_t at) {
    return std::string(member) + "[" + std::to_string(at) + "]";
}

// The queries of "embeddings", dim floats each, one after another.
std::vector<float> queries_of(json_t& embeddings) {
    eAssert(embeddings.is_array(), "embeddings must be an array of embeddings, but is " +
                                       std::string(embeddings.type_name()));
    // Checked before the reserve below, so the request's length cannot ask for more than
    // most_search_queries * dim floats.
    eAssert(embeddings.size() <= most_search_queries,
            "embeddings holds " + std::to_string(embeddings.size()) +
                " queries; a request may hold at most " + std::to_string(most_search_queries));
    const auto d = static_cast<size_t>(dim);
    std::vector<float> queries;
    queries.reserve(embeddings.size() * d);
    for (size_t q = 0; q < embeddings.size(); ++q) {
        const json_t& embedding = embeddings[q];
        const std::string name = member_at("embeddings", q);
        eAssert(embedding.is_array() && embedding.size() == d,
                name + " must be an array of " + std::to_string(dim) + " numbers");
        for (size_t j = 0; j < d; ++j) {
            const json_t& value = embedding[j];
            eAssert(value.is_number(), member_at(name.c_str(), j) + " is not a number");
            const auto narrowed = value.get<float>();
            // Tested after narrowing, because a finite double can be out of a float's range: 1e39
            // exceeds the largest float, about 3.4e38, and becomes infinite.
            eAssert(std::isfinite(narrowed),
                    member_at(name.c_str(), j) + " is not a finite 32-bit float");
            queries.push_back(narrowed);
        }
    }
    return queries;
}

size_t k_of(json_t& k) {
    if (k.is_null()) return 1;
    const std::string refused = "k must be an integer from 1 to " + std::to_string(most_search_k);
    // 1.0 is refused here, since the JSON library holds it as a floating-point number.
    eAssert(k.is_number_integer(), refused);
    // Parsed integers that are not negative are held as unsigned and skip the signed reading, in
    // which 2^63 would not fit; the upper limit below refuses that one.
    eAssert(k.is_number_unsigned() || k.get<int64_t>() >= 1, refused);
    const auto value = k.get<uint64_t>();
    eAssert(value >= 1 && value <= most_search_k, refused);
    return static_cast<size_t>(value);
}

double max_distance_of(json_t& max_distance) {
    if (max_distance.is_null()) return INFINITY;
    eAssert(max_distance.is_number(), "max_distance must be a number");
    return max_distance.get<double>();
}

// An absent list and an empty one stay distinct: null gives nullopt, which leaves search.metas as
// it was constructed, while [] gives a list with no tags.
std::optional<std::vector<std::string>> metas_of(json_t& metas) {
    if (metas.is_null()) return std::nullopt;
    eAssert(metas.is_array(), "metas must be an array of tags");
    std::vector<std::string> tags;
    tags.reserve(metas.size());
    for (size_t i = 0; i < metas.size(); ++i) {
        eAssert(metas[i].is_string(), member_at("metas", i) + " is not a string");
        tags.push_back(metas[i].get<std::string>());
    }
    return tags;
}

// What a tag takes in the reply, escapes included.
size_t escaped_bytes(const std::string& tag) {
    // An upper bound, not the exact length. The tag a"b counts 3 + 1 = 4 bytes; a line feed counts
    // 1 + 5 = 6, though a writer may use the two bytes \n. Bytes from 0x80 up count once, as
    // dump() copies UTF-8 unescaped by default.
    size_t bytes = tag.size();
    for (const char c : tag) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20) bytes += 5;  // at most \u00XX
        if (c == '"' || c == '\\') bytes += 1;
    }
    return bytes;
}

struct answer_t {
    double distance;
    int64_t index;
    std::string meta;
};

}  // namespace

json_t search_embeddings(json_t input) {
    try {
        // operator[] on a mutable object adds a missing member as null, so the helpers see absent
        // and null alike. It throws for a request that is neither an object nor null.
        std::vector<float> queries = queries_of(input["embeddings"]);
        many_search_t search;
        search.k = k_of(input["k"]);
        search.max_distance = max_distance_of(input["max_distance"]);
        const std::optional<std::vector<std::string>> metas = metas_of(input["metas"]);
        // search only points at the list, so metas must outlive the search call.
        if (metas) search.metas = &*metas;

        const size_t count = queries.size() / static_cast<size_t>(dim);
        std::vector<const float*> pointers(count);
        // These point into the buffer of queries, which must not grow or be moved from until the
        // search is done.
        for (size_t q = 0; q < count; ++q) pointers[q] = &queries[q * static_cast<size_t>(dim)];
        std::vector<std::vector<answer_t>> answers(count);
        size_t reply_bytes = 0;
        size_t results = 0;
        {
            // One lock spans the search and the tag lookups: a label means something only for the
            // store state that was searched.
            reader_lock lock(db_mutex);
            eAssert(faiss_db != nullptr,
                    "There is no index to search: call /reindex or /load_database first");
            const std::vector<std::vector<neighbour_t>> found =
                search_nearest_many(pointers.data(), count, search);
            for (size_t q = 0; q < count; ++q) {
                for (const neighbour_t& each : found[q]) {
                    const bool is_entry =
                        each.label >= 0 && static_cast<uint64_t>(each.label) < dbsize();
                    // The empty std::string makes the whole conditional a temporary, which the
                    // reference keeps alive to the end of this loop pass.
                    const std::string& meta =
                        is_entry ? dbmeta[static_cast<size_t>(each.label)] : std::string();
                    // The budget is checked before each row is stored. A full request of 1000
                    // queries with 100 results each spends 8,000,000 bytes on result_bytes, which
                    // leaves 8,777,216 of the 16 MiB for tags, about 87 bytes per result.
                    reply_bytes += result_bytes + escaped_bytes(meta);
                    eAssert(reply_bytes <= most_search_reply_bytes,
                            "The reply would hold more than " +
                                std::to_string(most_search_reply_bytes) +
                                " bytes: ask for fewer embeddings or a smaller k");
                    answers[q].push_back({each.distance, is_entry ? each.label : -1, meta});
                }
                results += found[q].size();
            }
        }
        {
            // Taken after db_mutex is released, so a slow console does not keep the store locked.
            mutex_lock lock(console_mutex);
            std::cout << "search complete: " << count << " queries, " << results << " results\n"
                      << std::flush;
        }
        json_t lists = json_t::array();
        for (std::vector<answer_t>& list : answers) {
            json_t items = json_t::array();
            for (answer_t& each : list) {
                items.push_back({{"distance", each.distance},
                                 {"index", each.index},
                                 {"meta", std::move(each.meta)}});
            }
            lists.push_back(std::move(items));
        }
        return {{"results", std::move(lists)}};
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        return {{"error", e.what()}};
    }
}
