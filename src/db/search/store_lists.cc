/*
 * Lets an IVF-flat index read its single list straight from the store's vectors and ids, through
 * two pointers and a count, so no entry is copied. share_store_vectors puts such a list into an
 * index, and lists_are_first_of tells whether an index's own array list already holds the same
 * bytes. Constructing a list registers the hook through which faiss writes it, and calls that
 * would change entries throw.
 */
#include "db/search/store_lists.h"

#include <cstring>
#include <memory>
#include <typeinfo>

#include <faiss/IndexIVFFlat.h>
#include <faiss/impl/FaissAssert.h>
#include <faiss/impl/io.h>
#include <faiss/impl/io_macros.h>
#include <faiss/invlists/InvertedListsIOHook.h>

namespace {

// faiss writes an index's lists through the hook registered for their class:
// this one writes a store_lists_t as faiss writes an ArrayInvertedLists of
// one list (its "full" layout when the list holds entries, "sprs" when it is
// empty), so that read_index gives back faiss's own array lists.
struct store_lists_io_hook_t : faiss::InvertedListsIOHook {
    store_lists_io_hook_t() : InvertedListsIOHook("ilvs", typeid(store_lists_t).name()) {}

    // The WRITE macros use the parameter f by name and write each variable at its own width, so
    // kind and layout must stay uint32_t and sizes must hold size_t.
    void write(const faiss::InvertedLists* ils, faiss::IOWriter* f) const override {
        const auto& lists = dynamic_cast<const store_lists_t&>(*ils);
        const uint32_t kind = faiss::fourcc("ilar");
        WRITE1(kind);
        WRITE1(lists.nlist);
        WRITE1(lists.code_size);
        const size_t n = lists.count();
        std::vector<size_t> sizes;
        if (n > 0) {
            const uint32_t layout = faiss::fourcc("full");
            WRITE1(layout);
            sizes.push_back(n);
        } else {
            const uint32_t layout = faiss::fourcc("sprs");
            WRITE1(layout);
        }
        WRITEVECTOR(sizes);
        // Codes go before ids, the order in which faiss reads them back. With 3 entries of 128
        // floats, code_size is 512, so sizes {3} is followed by 1536 bytes of codes and three ids.
        if (n > 0) {
            WRITEANDCHECK(lists.get_codes(0), n * lists.code_size);
            WRITEANDCHECK(lists.get_ids(0), n);
        }
    }

    // No file names this hook's kind: a store_lists_t is written as "ilar".
    faiss::InvertedLists* read(faiss::IOReader*, int) const override {
        FAISS_THROW_MSG("an index file holds no store lists");
    }
};

void register_io_hook_once() {
    // A static's initializer runs once even when threads race to it, so faiss gets one hook
    // however many lists are built. faiss keeps the pointer, so the hook must outlive this call.
    static const bool registered = [] {
        faiss::InvertedListsIOHook::add_callback(new store_lists_io_hook_t);
        return true;
    }();
    (void)registered;
}

[[noreturn]] void refuse_change() {
    FAISS_THROW_MSG("the index's list is the store's entries: change the store instead");
}

}  // namespace

store_lists_t::store_lists_t(const std::vector<float>& vectors, const std::vector<int64_t>& ids,
                             size_t d, size_t count)
    : InvertedLists(1, d * sizeof(float)), vectors_(&vectors), ids_(&ids), count_(count) {
    register_io_hook_once();
}

void store_lists_t::bind(const std::vector<float>& vectors, const std::vector<int64_t>& ids) {
    vectors_ = &vectors;
    ids_ = &ids;
}

void store_lists_t::keep_first(size_t count) { count_ = count; }

// The bound is count_, not the vector's size, so entries appended to the store later stay out of
// the list.
size_t store_lists_t::list_size(size_t list_no) const { return list_no == 0 ? count_ : 0; }

// data() is asked for at each call because growth can move the buffer; a pointer obtained before
// such a move dangles.
const uint8_t* store_lists_t::get_codes(size_t list_no) const {
    return list_no == 0 ? reinterpret_cast<const uint8_t*>(vectors_->data()) : nullptr;
}

const faiss::InvertedLists::idx_t* store_lists_t::get_ids(size_t list_no) const {
    return list_no == 0 ? ids_->data() : nullptr;
}

size_t store_lists_t::add_entries(size_t, size_t, const idx_t*, const uint8_t*) { refuse_change(); }

void store_lists_t::update_entries(size_t, size_t, size_t, const idx_t*, const uint8_t*) {
    refuse_change();
}

void store_lists_t::resize(size_t, size_t) { refuse_change(); }

store_lists_t* store_lists_of(const faiss::Index& index) {
    const auto* ivf = dynamic_cast<const faiss::IndexIVFFlat*>(&index);
    return ivf != nullptr ? dynamic_cast<store_lists_t*>(ivf->invlists) : nullptr;
}

bool lists_are_first_of(const faiss::Index& index, const std::vector<float>& vectors) {
    const auto* ivf = dynamic_cast<const faiss::IndexIVFFlat*>(&index);
    if (ivf == nullptr || ivf->nlist != 1) return false;
    const auto* lists = dynamic_cast<const faiss::ArrayInvertedLists*>(ivf->invlists);
    if (lists == nullptr || lists->ids.size() != 1 || lists->codes.size() != 1) return false;
    const std::vector<faiss::Index::idx_t>& ids = lists->ids[0];
    const std::vector<uint8_t>& codes = lists->codes[0];
    // Sizes are settled before contents: for 3 entries of 128 floats, codes must be 1536 bytes and
    // vectors at least 384 floats, which keeps the memcmp below within both buffers.
    if (ids.size() != static_cast<size_t>(ivf->ntotal) ||
        codes.size() != ids.size() * ivf->code_size ||
        codes.size() > vectors.size() * sizeof(float)) {
        return false;
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] != static_cast<faiss::Index::idx_t>(i)) return false;
    }
    // Bytes are compared, not float values, so 0.0 and -0.0 differ.
    return codes.empty() || std::memcmp(codes.data(), vectors.data(), codes.size()) == 0;
}

void share_store_vectors(faiss::Index& index, const std::vector<float>& vectors,
                         const std::vector<int64_t>& ids) {
    auto& ivf = dynamic_cast<faiss::IndexIVFFlat&>(index);
    auto shared = std::make_unique<store_lists_t>(vectors, ids, static_cast<size_t>(ivf.d),
                                                  static_cast<size_t>(ivf.ntotal));
    // The new list was allocated before this point, so running out of memory there leaves the
    // index untouched. Passing true makes the index the owner of the released pointer.
    ivf.replace_invlists(shared.release(), true);
}
