// The benchmarks' command lines: `--name value` pairs, each naming a count
// or a text the benchmark has a default for.
#ifndef VISTREL_BENCH_BENCH_OPTIONS_H_
#define VISTREL_BENCH_BENCH_OPTIONS_H_

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>

inline bool read_options(int argc, char** argv,
                         std::initializer_list<std::pair<const char*, size_t*>> counts,
                         std::initializer_list<std::pair<const char*, std::string*>> texts = {}) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        bool known = false;
        for (const auto& [option, value] : counts) {
            if (name == option) {
                *value = std::strtoull(argv[i + 1], nullptr, 10);
                known = true;
            }
        }
        for (const auto& [option, value] : texts) {
            if (name == option) {
                *value = argv[i + 1];
                known = true;
            }
        }
        if (!known) {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return false;
        }
    }
    return true;
}
/*!
    ensures
        - each `--name value` pair of argv set the count or the text named
          (a count read as a whole number); returns false, having said so on
          standard error, at the first name that is neither
!*/

#endif  // VISTREL_BENCH_BENCH_OPTIONS_H_
