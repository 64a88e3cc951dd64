// Refuses huge allocations (std::bad_alloc) on this thread while alive, as
// the service's allocator would for the absurd sizes a damaged file claims.
#ifndef VISTREL_FUZZ_BOUNDED_NEW_H_
#define VISTREL_FUZZ_BOUNDED_NEW_H_

struct allocation_ceiling {
    allocation_ceiling();
    ~allocation_ceiling();
    allocation_ceiling(const allocation_ceiling&) = delete;
    allocation_ceiling& operator=(const allocation_ceiling&) = delete;
};

#endif  // VISTREL_FUZZ_BOUNDED_NEW_H_
