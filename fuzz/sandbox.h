// A fresh directory for the files a fuzzer makes, under the system's
// temporary directory.
#ifndef VISTREL_FUZZ_SANDBOX_H_
#define VISTREL_FUZZ_SANDBOX_H_

#include <cstdlib>
#include <filesystem>
#include <string>

inline std::string make_sandbox_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vistrel-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) abort();
    return pattern;
}

#endif  // VISTREL_FUZZ_SANDBOX_H_
