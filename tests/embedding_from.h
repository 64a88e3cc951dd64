// Distinct test embeddings.
#ifndef VISTREL_TESTS_EMBEDDING_FROM_H_
#define VISTREL_TESTS_EMBEDDING_FROM_H_

#include "db/store/store.h"

// An embedding that differs from every other one made here: value i is
// seed + i / 1000.
inline embedding_t embedding_from(float seed) {
    embedding_t values(dim);
    for (int i = 0; i < dim; ++i) values[i] = seed + static_cast<float>(i) / 1000.0f;
    return values;
}

#endif  // VISTREL_TESTS_EMBEDDING_FROM_H_
