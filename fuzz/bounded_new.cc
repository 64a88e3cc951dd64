// Global operator new with a ceiling while an allocation_ceiling is alive on
// the calling thread; linked into the fuzzers.
//
// faiss reads counts from an index file and allocates for them before it
// reads the data, so a damaged file can ask for terabytes. In the service such
// a request fails with std::bad_alloc and the load is refused; under
// AddressSanitizer, whose own operator new reports instead of throwing, it
// would end the run. Above the ceiling this operator new throws as the
// service's would; below it, memory is allocated through the sanitizer's
// malloc and checked as usual.
#include "bounded_new.h"

#include <cstdlib>
#include <new>

namespace {

// Far above anything a pair of this store needs (tens of kilobytes), far
// below what leaks inside faiss could pile up to within one fuzzing run.
constexpr std::size_t ceiling = std::size_t{4} << 20;

thread_local int ceilings_alive = 0;

bool over_ceiling(std::size_t size) { return ceilings_alive > 0 && size > ceiling; }

void* allocate(std::size_t size) {
    if (over_ceiling(size)) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void* allocate_nothrow(std::size_t size) noexcept {
    if (over_ceiling(size)) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

allocation_ceiling::allocation_ceiling() { ++ceilings_alive; }
allocation_ceiling::~allocation_ceiling() { --ceilings_alive; }

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate_nothrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate_nothrow(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
