// Checks on index files before and after faiss reads them.
//
// faiss trusts what it reads: it sizes buffers from the counts in the file
// before it reads the data they announce, and it accepts fields that make the
// first search abort the process or read out of bounds. The service searches
// only the two kinds of index it can produce, an IVF-flat index over a flat
// quantizer and a flat index, and these checks hold a file to that.
#ifndef VISTREL_DB_INDEX_CHECK_H_
#define VISTREL_DB_INDEX_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <functional>

namespace faiss {
struct Index;
}

// Copies size bytes of the file from offset to out; throws when it cannot.
using index_bytes_source_t = std::function<void(uint64_t offset, char* out, size_t size)>;

void check_index_file(uint64_t size, const index_bytes_source_t& read_at);
/*!
    requires
        - read_at reads a file of size bytes
    ensures
        - returns when the file is an IVF-flat index over a flat quantizer, or
          a flat index, in faiss's file format, every count in it fits in the
          bytes that follow it, and it ends where its last field ends: faiss
          can read it without allocating more than a small multiple of size
        - reads the fields that say what follows them, a block at a time;
          the vectors and whatever the counts skip are not read
    throws
        - std::runtime_error naming what does not fit (bytes after the end
          included)
        - whatever read_at throws
!*/

void check_index_is_searchable(const faiss::Index& index);
/*!
    ensures
        - returns when index is an IVF-flat index over a flat quantizer, or a
          flat index, with a supported metric and parts that agree in size,
          so that searching it reads only what it holds
    throws
        - std::runtime_error naming what does not fit
!*/

void check_index_holds(const faiss::Index& index, const float* vectors);
/*!
    requires
        - check_index_is_searchable(index) returned
        - vectors points to at least index.ntotal runs of index.d floats: the
          entries'
    ensures
        - returns when the index's vectors are the first index.ntotal of the
          entries' vectors, value for value (bit for bit but for the sign of
          a zero, which the entries file does not keep), each under its
          entry's index as its label, and each label appears once
    throws
        - std::runtime_error saying which vector or label does not fit
!*/

#endif  // VISTREL_DB_INDEX_CHECK_H_
