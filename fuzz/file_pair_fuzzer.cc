// Arbitrary bytes as the index file and the entries file of a pair.
// Input: a 4-byte little-endian length n, then n bytes of index file (cut to
// what is there), then the entries file. A load either throws and leaves the
// store as it was, or yields a store whose parts fit together.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include <faiss/Index.h>

#include "bounded_new.h"
#include "db/files/db_files.h"
#include "db/store/store.h"
#include "sandbox.h"

namespace {

const std::string& base_name() {
    static const std::string base = make_sandbox_dir() + "/pair";
    return base;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return -1;
    const size_t claimed = data[0] | (data[1] << 8) | (data[2] << 16) | (size_t{data[3]} << 24);
    const std::string rest(reinterpret_cast<const char*>(data) + 4, size - 4);
    const size_t index_size = claimed < rest.size() ? claimed : rest.size();
    write_file(base_name() + ".index", rest.substr(0, index_size));
    write_file(base_name() + ".db", rest.substr(index_size));

    {
        mutex_lock lock(db_mutex);
        clear_db();
        init_faiss_db();
    }
    const embedding_t before = get_item_db(0);
    try {
        allocation_ceiling ceiling;
        read_db_from_file(base_name());
    } catch (const std::exception&) {
        mutex_lock lock(db_mutex);
        if (dbsize() != 1 || get_item_db(0) != before || faiss_db == nullptr) abort();
        return 0;
    }
    mutex_lock lock(db_mutex);
    if (db.size() != dbsize() * dim || dbmeta.size() != dbsize()) abort();
    if (faiss_db->d != dim || static_cast<size_t>(faiss_db->ntotal) > dbsize()) abort();
    const embedding_t query(dim, 0.5f);
    const search_result_t found = search_nearest(query.data());
    if (found.label >= 0 && static_cast<size_t>(found.label) < dbsize()) {
        volatile char first = dbmeta[static_cast<size_t>(found.label)].c_str()[0];
        (void)first;
    }
    return 0;
}
