#include "support/allocation_probe.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> gProbing{false};
std::atomic<std::size_t> gLargest{0};
std::atomic<std::size_t> gCount{0};

void* probedAllocation(std::size_t size) noexcept {
    if (gProbing.load(std::memory_order_relaxed)) {
        gCount.fetch_add(1, std::memory_order_relaxed);
        std::size_t seen = gLargest.load(std::memory_order_relaxed);
        while (size > seen && !gLargest.compare_exchange_weak(seen, size)) {
        }
    }
    return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

// Every plain form of new and delete is replaced, the nothrow and array forms
// too: a form left to the runtime would allocate with one allocator and free
// with the other (GoogleTest allocates with the nothrow form, and
// AddressSanitizer reports the mismatch). The aligned forms stay the
// runtime's, in pairs.
void* operator new(std::size_t size) {
    if (void* p = probedAllocation(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = probedAllocation(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return probedAllocation(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return probedAllocation(size);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace kestrun::testing {

AllocationProbe::AllocationProbe() {
    gLargest = 0;
    gCount = 0;
    gProbing = true;
}

AllocationProbe::~AllocationProbe() { gProbing = false; }

std::size_t AllocationProbe::largest() const { return gLargest.load(); }

std::size_t AllocationProbe::count() const { return gCount.load(); }

}  // namespace kestrun::testing
