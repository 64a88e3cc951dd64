// A batch of embeddings to save, and reading one straight from a request
// body without building its JSON value.
#ifndef VISTREL_API_EMBEDDING_BATCH_H_
#define VISTREL_API_EMBEDDING_BATCH_H_

#include <optional>
#include <string>
#include <vector>

#include "db/store/store.h"

struct embedding_batch_t {
    std::vector<embedding_t> embeddings;
    // Present: the request's "metas", to be announced on standard output and
    // matched to the embeddings by position.
    std::optional<std::vector<std::string>> metas;
};

std::optional<embedding_batch_t> read_embedding_batch(const std::string& body);
/*!
    ensures
        - returns the batch when body is a JSON object whose only members are
          "embeddings", an array of arrays of numbers, and optionally
          "metas", an array of strings, each given once; each value is the float the general path
makes of that number (nlohmann's integer or double, then converted to float)
        - returns nothing for every other body, including every body that
          nlohmann::json::parse refuses and every body that parses but may be
          read differently (a number beyond 64-bit integers or doubles, a
          null member, a duplicate member): the caller then takes the general
          path, which gives such bodies their own reply
        - uses the body in place when its capacity leaves body_spare_bytes
          after it; copies it otherwise
    throws
        - std::bad_alloc
!*/

#endif  // VISTREL_API_EMBEDDING_BATCH_H_
