// Checks on index files before and after faiss reads them.
//
// faiss trusts what it reads: it sizes buffers from the counts in the file
// before it reads the data they announce, and it accepts fields that make the
// first search abort the process or read out of bounds. The service searches
// only the two kinds of index it can produce, an IVF-flat index over a flat
// quantizer and a flat index, and these checks hold a file to that.
#ifndef VISTREL_DB_INDEX_CHECK_H_
#define VISTREL_DB_INDEX_CHECK_H_

#include <string_view>

namespace faiss {
struct Index;
}

void check_index_file_bytes(std::string_view bytes);
/*!
    ensures
        - returns when bytes are an IVF-flat index over a flat quantizer, or a
          flat index, in faiss's file format, and every count in them fits in
          the bytes that follow it: faiss can read them without allocating
          more than a small multiple of bytes.size()
    throws
        - std::runtime_error naming what does not fit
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

#endif  // VISTREL_DB_INDEX_CHECK_H_
