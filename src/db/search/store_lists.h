// An inverted list that is the store's own first entries.
//
// The index holds the entries present when it was built or loaded, and those
// entries keep their vectors and their places until they are deleted, which
// removes them from the index in the same step, or the store is cleared or
// replaced, which replaces the index too. So the index's vectors are always
// the first entries of the store, labelled by their positions, and a copy of
// them would double the memory of a large store for nothing. This list reads
// them where the store keeps them. It is the one list of an IVF-flat index
// with nlist 1, written to a file exactly as faiss writes its array lists,
// so the index file is the same as for an index holding a copy.
#ifndef VISTREL_DB_STORE_LISTS_H_
#define VISTREL_DB_STORE_LISTS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include <faiss/invlists/InvertedLists.h>

namespace faiss {
struct Index;
}

class store_lists_t : public faiss::InvertedLists {
public:
    store_lists_t(const std::vector<float>& vectors, const std::vector<int64_t>& ids, size_t d,
                  size_t count);
    /*!
        requires
            - vectors holds at least count runs of d floats and ids at least
              count ids, ids[i] == i; both outlive this list (or until bind())
              and keep that while it is read
        ensures
            - one list (nlist 1, code_size d floats) of the first count runs
              of vectors, labelled ids[0..count): read where they are, at
              each call, so vectors and ids may grow (and move) meanwhile
    !*/

    void bind(const std::vector<float>& vectors, const std::vector<int64_t>& ids);
    /*!
        requires
            - as the constructor's, for the count this list holds
        ensures
            - the list reads vectors and ids from now on
    !*/

    void keep_first(size_t count);
    /*!
        requires
            - count <= this->count()
        ensures
            - the list holds the first count runs; never allocates
    !*/

    size_t count() const { return count_; }
    const float* vectors() const { return vectors_->data(); }

    size_t list_size(size_t list_no) const override;
    const uint8_t* get_codes(size_t list_no) const override;
    const idx_t* get_ids(size_t list_no) const override;

    // The store's entries change through the store alone: each of these throws
    // faiss::FaissException.
    size_t add_entries(size_t list_no, size_t n_entry, const idx_t* ids,
                       const uint8_t* code) override;
    void update_entries(size_t list_no, size_t offset, size_t n_entry, const idx_t* ids,
                        const uint8_t* code) override;
    void resize(size_t list_no, size_t new_size) override;

private:
    const std::vector<float>* vectors_;
    const std::vector<int64_t>* ids_;
    size_t count_;
};

store_lists_t* store_lists_of(const faiss::Index& index);
/*!
    ensures
        - returns the list of index when it is an IndexIVFFlat over a
          store_lists_t, otherwise nullptr
!*/

bool lists_are_first_of(const faiss::Index& index, const std::vector<float>& vectors);
/*!
    ensures
        - returns true when index is an IVF-flat index with one list of
          faiss's array kind whose ids are 0, 1, 2, ... in order and whose
          codes are, byte for byte, the first of vectors: a store_lists_t over
          vectors would be written to a file as the same bytes
!*/

void share_store_vectors(faiss::Index& index, const std::vector<float>& vectors,
                         const std::vector<int64_t>& ids);
/*!
    requires
        - index is an IVF-flat index with one list, and the first
          index.ntotal runs of vectors are its vectors (lists_are_first_of()
          says so for one that holds a copy of them), labelled ids[i] == i
    ensures
        - index's list is a store_lists_t over the first index.ntotal runs of
          vectors and ids, and the list it held is freed
    throws
        - std::bad_alloc: index is as it was
!*/

#endif  // VISTREL_DB_STORE_LISTS_H_
