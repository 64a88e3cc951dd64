#include "api/embedding_handlers.h"

#include <iostream>
#include <limits>

#include "api/embedding_batch.h"
#include "api/request_body.h"
#include "db/journal/changes.h"
#include "db/store/store.h"

namespace {

// A member counts as present when it exists and is not null. Non-const
// access on the handler's own copy: a missing member is added as null.
bool present(json_t& input, const char* member) { return !input[member].is_null(); }

void report_error(json_t& reply, const std::exception& e) {
    std::cerr << "Error: " << e.what() << std::endl;
    reply["error"] = e.what();
}

// The JSON number as a signed 64-bit entry index. A float outside that range
// has no defined conversion; it maps to -1, which no entry has.
int64_t entry_index_of(json_t& number) {
    if (!number.is_number_float()) return number.get<int64_t>();
    const double value = number.get<double>();
    constexpr double bound = 9223372036854775808.0;  // 2^63
    if (value >= -bound && value < bound) return static_cast<int64_t>(value);
    return -1;
}

// The general path and the body handler both announce the tags this way, so
// that both write the same text (the console's pending field width included).
void announce_metas(const json_t& metas) {
    mutex_lock lock(console_mutex);
    std::cout << metas << std::endl;
}

json_t save_batch(embedding_batch_t batch) {
    json_t result;
    try {
        if (batch.metas) {
            eAssert(batch.metas->size() >= batch.embeddings.size(),
                    "metas holds " + std::to_string(batch.metas->size()) + " tags for " +
                        std::to_string(batch.embeddings.size()) + " embeddings");
        }
        // Missing tags are empty; tags beyond the last embedding are ignored.
        std::vector<std::string> metas =
            batch.metas ? std::move(*batch.metas) : std::vector<std::string>();
        metas.resize(batch.embeddings.size());
        result["index"] = insert_entries(std::move(batch.embeddings), std::move(metas));
    } catch (const std::exception& e) {
        report_error(result, e);
    }
    return result;
}

}  // namespace

json_t save_embedding(json_t input) {
    // Everything is converted before anything is stored.
    embedding_batch_t batch;
    try {
        if (present(input, "embedding")) {
            batch.embeddings.push_back(input["embedding"].get<embedding_t>());
            if (present(input, "meta")) batch.metas.emplace({input["meta"].get<std::string>()});
        } else if (present(input, "embeddings")) {
            batch.embeddings = input["embeddings"].get<std::vector<embedding_t>>();
            if (present(input, "metas")) {
                announce_metas(input["metas"]);
                batch.metas = input["metas"].get<std::vector<std::string>>();
            }
        }
    } catch (const std::exception& e) {
        json_t result;
        report_error(result, e);
        return result;
    }
    return save_batch(std::move(batch));
}

std::optional<json_t> save_embeddings_from_body(const std::string& body) {
    // Up to this size the general path's parser is as fast: it is built for
    // this CPU at run time, where read_embedding_batch is built for any x86-64.
    if (body.size() <= largest_simdjson_body) return std::nullopt;
    std::optional<embedding_batch_t> batch = read_embedding_batch(body);
    if (!batch) return std::nullopt;
    if (batch->metas) announce_metas(json_t(*batch->metas));
    return save_batch(std::move(*batch));
}

json_t search_embedding(json_t input) {
    try {
        embedding_t v = input["embedding"].get<embedding_t>();
        eAssert(v.size() >= static_cast<size_t>(dim),
                "Invalid embedding dimensions.  Must be " + std::to_string(dim));
        search_result_t found;
        bool is_entry = false;
        std::string meta;
        {
            reader_lock lock(db_mutex);
            eAssert(faiss_db != nullptr,
                    "There is no index to search: call /reindex or /load_database first");
            found = search_nearest(v.data());
            is_entry = found.label >= 0 && static_cast<uint64_t>(found.label) < dbsize();
            if (is_entry) meta = dbmeta[static_cast<size_t>(found.label)];
        }
        {
            mutex_lock lock(console_mutex);
            // Both lines in one write: each search costs the console a single flush.
            std::cout << "search complete\n"
                      << "I=" << found.label << " D=" << static_cast<double>(found.distance) << '\n'
                      << std::flush;
        }
        json_t result;
        result["distance"] = static_cast<double>(found.distance);
        result["index"] = is_entry ? found.label : int64_t{-1};
        result["meta"] = std::move(meta);
        return result;
    } catch (const std::exception& e) {
        json_t result;
        report_error(result, e);
        return result;
    }
}

json_t get_embedding(json_t input) {
    const int64_t idx = entry_index_of(input["index"]);
    json_t result;
    try {
        embedding_t values;
        std::string meta;
        {
            reader_lock lock(db_mutex);
            eAssert(static_cast<uint64_t>(idx) < dbsize(), "requested index exceeds db size");
            values = get_item_db(static_cast<unsigned long>(idx));
            meta = get_meta_db(static_cast<unsigned long>(idx));
        }
        result["embedding"] = std::vector<double>(values.begin(), values.end());
        result["meta"] = std::move(meta);
    } catch (const std::exception& e) {
        report_error(result, e);
    }
    return result;
}

json_t reindex(json_t) {
    rebuild_index();
    return {{"message", "ok"}};
}
