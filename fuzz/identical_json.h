// Whether two JSON values are the same value to every client of nlohmann
// json: used by the request body fuzzer and its unit tests.
#ifndef VISTREL_FUZZ_IDENTICAL_JSON_H_
#define VISTREL_FUZZ_IDENTICAL_JSON_H_

#include <cstring>

#include <nlohmann/json.hpp>

inline bool identical_json(const nlohmann::json& a, const nlohmann::json& b);
/*!
    ensures
        - returns true when a and b have the same kind of value at every node
          (nlohmann's == holds 0 and 0u, or 0.0 and -0.0, equal; this does
          not), the same members in the same order, the same strings, and
          doubles with the same bits
!*/

inline bool identical_json(const nlohmann::json& a, const nlohmann::json& b) {
    if (a.type() != b.type() || a.size() != b.size()) return false;
    if (a.is_object()) {
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
            if (x.key() != y.key() || !identical_json(*x, *y)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        for (size_t i = 0; i < a.size(); ++i) {
            if (!identical_json(a[i], b[i])) return false;
        }
        return true;
    }
    if (a.is_number_float()) {
        const double x = a.get<double>(), y = b.get<double>();
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    return a == b;
}

#endif  // VISTREL_FUZZ_IDENTICAL_JSON_H_
