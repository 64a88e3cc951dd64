// Replaces the global operator new and delete of the test binary that
// includes it (in one file only): every block is counted, so that a test can
// read the bytes allocated now (bytes_in_use) and the most since it last set
// peak_bytes. Under a sanitizer, whose runtime defines these operators
// itself, nothing is replaced or counted: counting_allocations is false.
#ifndef VISTREL_TESTS_COUNTING_ALLOCATOR_H_
#define VISTREL_TESTS_COUNTING_ALLOCATOR_H_

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VISTREL_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VISTREL_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace {

#ifdef VISTREL_SANITIZER_ALLOCATOR
constexpr bool counting_allocations = false;
#else
constexpr bool counting_allocations = true;
#endif
std::atomic<size_t> bytes_in_use{0};
std::atomic<size_t> peak_bytes{0};

}  // namespace

#ifndef VISTREL_SANITIZER_ALLOCATOR
namespace {

void* counted(void* block) {
    if (block == nullptr) return nullptr;
    const size_t now = bytes_in_use += malloc_usable_size(block);
    size_t peak = peak_bytes.load();
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
    return block;
}

void uncount(void* block) {
    if (block == nullptr) return;
    bytes_in_use -= malloc_usable_size(block);
    std::free(block);
}

void* allocate(size_t size) {
    void* block = counted(std::malloc(size == 0 ? 1 : size));
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void* allocate_aligned(size_t size, std::align_val_t alignment) {
    const auto align = static_cast<size_t>(alignment);
    void* block = counted(std::aligned_alloc(align, (size + align - 1) / align * align));
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return counted(std::malloc(size == 0 ? 1 : size));
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return counted(std::malloc(size == 0 ? 1 : size));
}
void* operator new(size_t size, std::align_val_t alignment) {
    return allocate_aligned(size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment) {
    return allocate_aligned(size, alignment);
}
void operator delete(void* block) noexcept { uncount(block); }
void operator delete[](void* block) noexcept { uncount(block); }
void operator delete(void* block, size_t) noexcept { uncount(block); }
void operator delete[](void* block, size_t) noexcept { uncount(block); }
void operator delete(void* block, std::align_val_t) noexcept { uncount(block); }
void operator delete[](void* block, std::align_val_t) noexcept { uncount(block); }
void operator delete(void* block, size_t, std::align_val_t) noexcept { uncount(block); }
void operator delete[](void* block, size_t, std::align_val_t) noexcept { uncount(block); }

#endif  // VISTREL_SANITIZER_ALLOCATOR

#endif  // VISTREL_TESTS_COUNTING_ALLOCATOR_H_
