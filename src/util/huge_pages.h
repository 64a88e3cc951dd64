// Asking for huge pages behind a large buffer before it is first written.
#ifndef VISTREL_UTIL_HUGE_PAGES_H_
#define VISTREL_UTIL_HUGE_PAGES_H_

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

inline void advise_huge_pages(const void* first, size_t size) {
    /*!
        ensures
            - the kernel is asked to back the whole 2 MiB pages inside
              [first, first + size) with huge pages where it leaves that to
              the program (transparent huge pages in "madvise" mode); a
              refusal changes nothing
    !*/
    // A store of a million entries fills half a million 4 KiB pages, and on
    // a virtual machine each first touch of one is a costly fault.
    constexpr uintptr_t huge_page = uintptr_t{2} << 20;
    const auto start = reinterpret_cast<uintptr_t>(first);
    const uintptr_t begin = (start + huge_page - 1) & ~(huge_page - 1);
    const uintptr_t end = (start + size) & ~(huge_page - 1);
    if (end <= begin) return;
    // madvise changes no byte of the range.
    char* const bytes = const_cast<char*>(static_cast<const char*>(first));
    (void)::madvise(bytes + (begin - start), end - begin, MADV_HUGEPAGE);
}

#endif  // VISTREL_UTIL_HUGE_PAGES_H_
