/*
 * Checks an index at three stages: the raw bytes before faiss parses them, the loaded object
 * before it is searched, and its vectors against the entries. check_index_file walks the fields in
 * file order through index_bytes_reader, which compares each count it is asked to skip with the
 * bytes left. check_index_is_searchable casts to the concrete faiss types and compares the sizes
 * of their parts. check_index_holds must come after it, since its casts and pointer arithmetic
 * rest on those sizes.
 */
#include "db/files/index_check.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFFlat.h>
#include <faiss/invlists/InvertedLists.h>

namespace {

void require(bool condition, const std::string& what) {
    if (!condition) throw std::runtime_error("the index file is damaged: " + what);
}

// Copies the characters in memory order, just as read() copies a word from the file, so the two
// compare equal when their bytes do. The array of 5 is four characters and the terminating null; a
// literal of another length does not compile.
uint32_t fourcc(const char (&code)[5]) {
    uint32_t value;
    std::memcpy(&value, code, 4);
    return value;
}

// Little-endian fields of faiss's index format, bounds-checked against the
// file's size and read a block at a time: what is skipped is never read.
class index_bytes_reader {
public:
    // Keeps a reference to read_at, which must outlive the reader. Nothing is read yet: the empty
    // block makes the first read() fill it.
    index_bytes_reader(uint64_t size, const index_bytes_source_t& read_at)
        : size_(size), read_at_(read_at) {}

    template <typename T>
    T read(const char* field) {
        require(left() >= sizeof(T), std::string("it ends inside ") + field);
        // Refills when the field is not wholly inside the block, be it after a skip or across the
        // block's end. With a block of bytes 0 to 65535, an 8-byte field at 65532 starts a new
        // block at 65532. The check on left() above ensures that the new block holds the whole
        // field.
        if (pos_ < block_start_ || pos_ + sizeof(T) > block_start_ + block_.size()) fill_block();
        T value;
        std::memcpy(&value, block_.data() + (pos_ - block_start_), sizeof(T));
        pos_ += sizeof(T);
        return value;
    }

    // Skips count items of item_size bytes, which must all be there.
    void skip(uint64_t count, size_t item_size, const char* field) {
        // Dividing avoids the overflow of count * item_size: 2^61 items of 8 bytes would wrap to 0
        // and seem to fit. Once this holds, the product below is at most left().
        require(count <= left() / item_size,
                std::string(field) + " claims more than the file holds");
        pos_ += count * item_size;
    }

    uint64_t read_count_of(size_t item_size, const char* field) {
        const auto count = read<uint64_t>(field);
        require(count <= left() / item_size,
                std::string(field) + " claims more than the file holds");
        return count;
    }

    // Cannot wrap below zero, because read() and skip() check against it before they move pos_.
    uint64_t left() const { return size_ - pos_; }

private:
    static constexpr uint64_t block_bytes = uint64_t{64} * 1024;

    void fill_block() {
        block_start_ = pos_;
        block_.resize(static_cast<size_t>(std::min(block_bytes, left())));
        read_at_(block_start_, block_.data(), block_.size());
    }

    const uint64_t size_;
    const index_bytes_source_t& read_at_;
    uint64_t pos_ = 0;
    // block_ holds the file's bytes from block_start_ on; pos_ may lie beyond them after a skip,
    // until the next read().
    uint64_t block_start_ = 0;
    std::string block_;
};

// Takes the raw word as well as the enum: a word from the file must be
// checked before it is ever held in faiss's metric enum.
bool is_supported_metric(int32_t metric) {
    return metric == faiss::METRIC_L2 || metric == faiss::METRIC_INNER_PRODUCT;
}

const char* const unsupported_kind =
    "the index file holds a kind of index this service does not search";

struct index_header_t {
    int32_t d;
    int64_t ntotal;
    int32_t metric;
};

index_header_t read_index_header(index_bytes_reader& in) {
    index_header_t header{};
    header.d = in.read<int32_t>("the dimension");
    header.ntotal = in.read<int64_t>("the vector count");
    // These two values are read only to move past them.
    in.read<int64_t>("the header");
    in.read<int64_t>("the header");
    // faiss stores this byte straight into a bool.
    require(in.read<uint8_t>("the trained flag") <= 1, "its trained flag is not 0 or 1");
    // faiss stores this word straight into its metric enum; only the two
    // metrics the service searches with are let through.
    header.metric = in.read<int32_t>("the metric");
    require(is_supported_metric(header.metric), "it uses an unsupported metric");
    // A dimension of 0 is refused too, as read_flat_index divides by it.
    require(header.d > 0 && header.ntotal >= 0, "its dimension or vector count is negative");
    return header;
}

// A flat index: the header, then its vectors as a count of floats and the floats.
uint64_t read_flat_index(index_bytes_reader& in, const index_header_t& header) {
    const uint64_t floats = in.read_count_of(sizeof(float), "the vector data");
    const auto d = static_cast<uint64_t>(header.d);
    // Compared by division, so that no product of two values from the file can overflow. With d =
    // 4 and 3 vectors, 12 floats pass, 13 fail the remainder and 16 the quotient.
    require(floats % d == 0 && floats / d == static_cast<uint64_t>(header.ntotal),
            "its vector data does not hold its vector count");
    in.skip(floats, sizeof(float), "the vector data");
    return static_cast<uint64_t>(header.ntotal);
}

bool is_flat_fourcc(uint32_t code) { return code == fourcc("IxF2") || code == fourcc("IxFI"); }

void read_ivf_flat_index(index_bytes_reader& in, const index_header_t& header) {
    const auto nlist = in.read<uint64_t>("the list count");
    // Not judged here; check_ivf_flat_index compares the probe count with the list count once the
    // index is loaded.
    in.read<uint64_t>("the probe count");
    require(is_flat_fourcc(in.read<uint32_t>("the quantizer")),
            "its quantizer is not a flat index");
    const index_header_t quantizer = read_index_header(in);
    require(quantizer.d == header.d, "its quantizer has another dimension");
    // Ties nlist to vectors that are present in the file, which bounds it by the file's size
    // before the loop over the lists uses it.
    require(read_flat_index(in, quantizer) == nlist,
            "its quantizer does not hold one centroid per list");

    const auto direct_map_type = in.read<uint8_t>("the direct map");
    in.skip(in.read_count_of(sizeof(int64_t), "the direct map"), sizeof(int64_t), "the direct map");
    // Type 2 is followed by a second array, whose items are pairs of 8-byte values.
    if (direct_map_type == 2) {
        in.skip(in.read_count_of(2 * sizeof(int64_t), "the direct map"), 2 * sizeof(int64_t),
                "the direct map");
    }

    require(in.read<uint32_t>("the inverted lists") == fourcc("ilar"),
            "its inverted lists are not stored in the file");
    require(in.read<uint64_t>("the inverted lists") == nlist,
            "its inverted lists have another count");
    const auto code_size = in.read<uint64_t>("the code size");
    require(code_size == static_cast<uint64_t>(header.d) * sizeof(float),
            "its code size does not fit its dimension");

    // Every list is sized before any is read: the sum must fit.
    const size_t entry_size = static_cast<size_t>(code_size) + sizeof(int64_t);
    uint64_t listed = 0;
    const auto add_list = [&](uint64_t size) {
        // The first test keeps the subtraction in the second from wrapping. With room for 10
        // entries and 7 listed, a list of 4 fails, since 7 is more than 10 - 4. left() still
        // includes the sizes not yet read, so the skip at the end tests the total again.
        require(size <= in.left() / entry_size && listed <= in.left() / entry_size - size,
                "its inverted lists claim more than the file holds");
        listed += size;
    };
    const auto list_type = in.read<uint32_t>("the list sizes");
    // "full" gives one size for each list in order, "sprs" pairs of a list number and its size.
    if (list_type == fourcc("full")) {
        require(in.read_count_of(sizeof(uint64_t), "the list sizes") == nlist,
                "its list sizes have another count");
        for (uint64_t l = 0; l < nlist; ++l) add_list(in.read<uint64_t>("the list sizes"));
    } else if (list_type == fourcc("sprs")) {
        const uint64_t words = in.read_count_of(sizeof(uint64_t), "the list sizes");
        require(words % 2 == 0, "its list sizes are not pairs");
        for (uint64_t j = 0; j < words; j += 2) {
            require(in.read<uint64_t>("the list sizes") < nlist, "a list size names no list");
            add_list(in.read<uint64_t>("the list sizes"));
        }
    } else {
        require(false, "its list sizes have an unknown layout");
    }
    require(listed == static_cast<uint64_t>(header.ntotal),
            "its lists do not hold its vector count");
    // One skip covers all lists, as the total does not depend on how entries are spread: with d =
    // 128 an entry takes 512 + 8 bytes, so lists of 3 and 5 take 8 * 520 = 4160.
    in.skip(listed, entry_size, "the inverted lists");
}

void check_flat_index(const faiss::IndexFlat& index, const std::string& role) {
    require(is_supported_metric(index.metric_type), role + " uses an unsupported metric");
    require(index.code_size == static_cast<size_t>(index.d) * sizeof(float),
            role + " has a code size that does not fit its dimension");
    // codes is counted in bytes: 4 vectors of 8 floats are 128 bytes at a code_size of 32. A
    // negative ntotal becomes a huge size_t and fails as well.
    require(index.codes.size() % index.code_size == 0 &&
                index.codes.size() / index.code_size == static_cast<size_t>(index.ntotal),
            role + " holds a vector count that does not fit its data");
}

void check_ivf_flat_index(const faiss::IndexIVFFlat& index) {
    require(is_supported_metric(index.metric_type), "it uses an unsupported metric");
    require(index.is_trained, "it is not trained");
    require(index.nlist >= 1 && index.nprobe >= 1 && index.nprobe <= index.nlist,
            "it has an invalid number of lists or probes");
    require(index.code_size == static_cast<size_t>(index.d) * sizeof(float),
            "its code size does not fit its dimension");
    // The cast gives null for another type and for a null quantizer alike; the test for null must
    // stay first in the condition below.
    const auto* quantizer = dynamic_cast<const faiss::IndexFlat*>(index.quantizer);
    require(quantizer != nullptr && quantizer->d == index.d,
            "its quantizer is not a flat index of its dimension");
    check_flat_index(*quantizer, "its quantizer");
    require(static_cast<size_t>(quantizer->ntotal) == index.nlist,
            "its quantizer does not hold one centroid per list");
    const auto* lists = dynamic_cast<const faiss::ArrayInvertedLists*>(index.invlists);
    // The outer sizes are checked before the loop, which indexes codes and ids by list number
    // without a bounds check.
    require(lists != nullptr && lists->nlist == index.nlist &&
                lists->code_size == index.code_size && lists->ids.size() == index.nlist &&
                lists->codes.size() == index.nlist,
            "its inverted lists do not fit it");
    size_t listed = 0;
    for (size_t l = 0; l < index.nlist; ++l) {
        require(lists->codes[l].size() == lists->ids[l].size() * index.code_size,
                "an inverted list holds codes and ids of different counts");
        listed += lists->ids[l].size();
    }
    require(listed == static_cast<size_t>(index.ntotal), "its lists do not hold its vector count");
}

}  // namespace

void check_index_file(uint64_t size, const index_bytes_source_t& read_at) {
    index_bytes_reader in(size, read_at);
    const auto code = in.read<uint32_t>("the index kind");
    if (code == fourcc("IwFl")) {
        // The header is read as the argument is evaluated, before the function's body runs, so the
        // fields are still taken in file order.
        read_ivf_flat_index(in, read_index_header(in));
    } else if (is_flat_fourcc(code)) {
        read_flat_index(in, read_index_header(in));
    } else {
        throw std::runtime_error(unsupported_kind);
    }
    require(in.left() == 0, "it holds " + std::to_string(in.left()) + " bytes after its end");
}

void check_index_is_searchable(const faiss::Index& index) {
    if (const auto* ivf = dynamic_cast<const faiss::IndexIVFFlat*>(&index)) {
        check_ivf_flat_index(*ivf);
    } else if (const auto* flat = dynamic_cast<const faiss::IndexFlat*>(&index)) {
        check_flat_index(*flat, "it");
    } else {
        throw std::runtime_error(unsupported_kind);
    }
}

void check_index_holds(const faiss::Index& index, const float* vectors) {
    const auto ntotal = static_cast<size_t>(index.ntotal);
    const size_t vector_bytes = static_cast<size_t>(index.d) * sizeof(float);
    const auto mismatch = [](const std::string& what) {
        throw std::runtime_error("the index and the entries file do not belong together: " + what);
    };
    // Value by value: the entries file keeps no sign of a zero, the index
    // keeps its bits, and -0 and 0 are the same distance from every query.
    const auto check_entry = [&](int64_t label, const uint8_t* code) {
        // The label picks the entry's row: with d = 4, label 3 starts at vectors + 12. The caller
        // below must have checked the label's range.
        const float* entry = vectors + static_cast<size_t>(label) * static_cast<size_t>(index.d);
        bool same = true;
        for (int j = 0; j < index.d; ++j) {
            float value;
            std::memcpy(&value, code + j * sizeof(float), sizeof value);
            // A NaN equals nothing, itself included, so a vector holding one is reported as a
            // mismatch.
            same = same && value == entry[j];
        }
        if (!same) {
            mismatch("the index's vector labelled " + std::to_string(label) + " is not entry " +
                     std::to_string(label) + "'s vector");
        }
    };
    if (const auto* ivf = dynamic_cast<const faiss::IndexIVFFlat*>(&index)) {
        const auto& lists = dynamic_cast<const faiss::ArrayInvertedLists&>(*ivf->invlists);
        // No final scan for absent labels is needed: the lists hold ntotal entries in all, so if
        // every label is in range and none repeats, each appears once. For 3 vectors, labels 2, 0,
        // 1 pass, while 2, 0, 2 fail at the third.
        std::vector<bool> seen(ntotal);
        for (size_t l = 0; l < lists.nlist; ++l) {
            for (size_t j = 0; j < lists.ids[l].size(); ++j) {
                const int64_t label = lists.ids[l][j];
                // The range tests come before seen[label], which does not check its index.
                // mismatch throws, so a bad label never gets to the lines below.
                if (label < 0 || static_cast<size_t>(label) >= ntotal || seen[label]) {
                    mismatch("the index holds label " + std::to_string(label) +
                             " twice or out of "
                             "the range of its " +
                             std::to_string(ntotal) + " vectors");
                }
                seen[label] = true;
                check_entry(label, lists.codes[l].data() + j * vector_bytes);
            }
        }
    } else {
        // A flat index stores no labels: a vector's position is its label, so neither range nor
        // repetition needs a check.
        const auto& flat = dynamic_cast<const faiss::IndexFlat&>(index);
        for (size_t i = 0; i < ntotal; ++i) {
            check_entry(static_cast<int64_t>(i), flat.codes.data() + i * vector_bytes);
        }
    }
}
