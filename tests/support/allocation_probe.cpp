#include "support/allocation_probe.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> gProbing{false};
std::atomic<std::size_t> gLargest{0};
std::atomic<std::size_t> gCount{0};
}  // namespace

void* operator new(std::size_t size) {
    if (gProbing.load(std::memory_order_relaxed)) {
        gCount.fetch_add(1, std::memory_order_relaxed);
        std::size_t seen = gLargest.load(std::memory_order_relaxed);
        while (size > seen && !gLargest.compare_exchange_weak(seen, size)) {
        }
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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
