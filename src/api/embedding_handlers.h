// Endpoint handlers that store, fetch and search embeddings.
//
// Each takes its own copy of the request and returns the reply object. Each
// holds db_mutex while it works on the store or the index, and only then:
// shared to read, exclusively (through change_lock) to change.
#ifndef VISTREL_API_EMBEDDING_HANDLERS_H_
#define VISTREL_API_EMBEDDING_HANDLERS_H_

#include <optional>
#include <string>

#include "api/handler_types.h"

json_t save_embedding(json_t input);
/*!
    ensures
        - stores "embedding" with the tag "meta" or, when "embedding" is
          absent, every vector of "embeddings" with the tag at its position in
          "metas" ("" when "metas" is absent); missing and null members count
          as absent
        - returns {"index": entry index of the newest entry}, -1 when the
          store is empty
        - on failure returns {"error": message} and writes "Error: " and the
          message to standard error; entries a batch stored before the failing
          one stay
!*/

std::optional<json_t> save_embeddings_from_body(const std::string& body);
/*!
    ensures
        - when body is larger than largest_simdjson_body and
          read_embedding_batch(body) reads the batch: stores it and
          returns the reply save_embedding(json_t::parse(body)) returns, with
          the same lines on standard output and standard error
        - returns nothing otherwise, having changed nothing
!*/

json_t search_embedding(json_t input);
/*!
    ensures
        - returns {"distance", "index", "meta"} of the indexed entry nearest
          to "embedding" (its first dim values); "index" is -1 and "meta" ""
          when the index names no entry of the store
        - writes "search complete" and the line "I=<label> D=<distance>" to
          standard output
        - on failure returns {"error": message} and writes "Error: " and the
          message to standard error
!*/

json_t get_embedding(json_t input);
/*!
    ensures
        - returns {"embedding": the values of entry "index", "meta": its tag}
        - an index outside the store gives {"error": "requested index exceeds
          db size"} and the "Error: " line on standard error
    throws
        - nlohmann::json::type_error: the request is not an object or null, or
          "index" is not a number
!*/

json_t reindex(json_t input);
/*!
    ensures
        - rebuilds the index over every entry (init_faiss_db) and returns
          {"message": "ok"}
    throws
        - whatever init_faiss_db throws
!*/

#endif  // VISTREL_API_EMBEDDING_HANDLERS_H_
