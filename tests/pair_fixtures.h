// The file pair as the durable-pair tests write it before and after a
// replacement.
#ifndef VISTREL_TESTS_PAIR_FIXTURES_H_
#define VISTREL_TESTS_PAIR_FIXTURES_H_

#include "temp_dir.h"

inline const files_t kOldPair = {{"pair.index", "old index"}, {"pair.db", "old entries"}};
inline const files_t kNewPair = {{"pair.index", "new index"}, {"pair.db", "new entries"}};

// a with the files of b added, b's bytes winning for a name in both.
inline files_t merged(files_t a, const files_t& b) {
    for (const auto& [name, bytes] : b) a[name] = bytes;
    return a;
}

#endif  // VISTREL_TESTS_PAIR_FIXTURES_H_
