#include "support/allocation_probe.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> gProbing{false};
std::atomic<std::size_t> gLargest{0};
std::atomic<std::size_t> gCount{0};
std::atomic<std::size_t> gLive{0};
std::atomic<std::size_t> gProbe{0};  // which probe is open, counted from 1
std::atomic<std::size_t> gFailAbove{SIZE_MAX};

// Before every block: its size, and the probe open when it was made (0 for
// none), so that only its release during that same probe counts. 16 bytes
// keep the alignment malloc gives.
struct alignas(16) Header {
    std::size_t size;
    std::size_t probe;
};
static_assert(sizeof(Header) == 16);

void* probedAllocation(std::size_t size) noexcept {
    const bool probing = gProbing.load(std::memory_order_relaxed);
    if (probing) {
        gCount.fetch_add(1, std::memory_order_relaxed);
        std::size_t seen = gLargest.load(std::memory_order_relaxed);
        while (size > seen && !gLargest.compare_exchange_weak(seen, size)) {
        }
        if (size > gFailAbove.load(std::memory_order_relaxed)) return nullptr;
        gLive.fetch_add(size, std::memory_order_relaxed);
    }
    void* p = std::malloc(sizeof(Header) + size);
    if (p == nullptr) return nullptr;
    auto* header = static_cast<Header*>(p);
    header->size = size;
    header->probe = probing ? gProbe.load(std::memory_order_relaxed) : 0;
    return header + 1;
}

void probedRelease(void* p) noexcept {
    if (p == nullptr) return;
    Header* header = static_cast<Header*>(p) - 1;
    if (header->probe != 0 && gProbing.load(std::memory_order_relaxed) &&
        header->probe == gProbe.load(std::memory_order_relaxed))
        gLive.fetch_sub(header->size, std::memory_order_relaxed);
    std::free(header);
}
}  // namespace

// Every plain form of new and delete is replaced, the nothrow and array forms
// too: a form left to the runtime would allocate with one allocator and free
// with the other (GoogleTest allocates with the nothrow form, and a
// sanitizer's runtime would take arrays itself). The aligned forms stay the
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

void operator delete(void* p) noexcept { probedRelease(p); }
void operator delete(void* p, std::size_t) noexcept { probedRelease(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { probedRelease(p); }
void operator delete[](void* p) noexcept { probedRelease(p); }
void operator delete[](void* p, std::size_t) noexcept { probedRelease(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { probedRelease(p); }

namespace kestrun::testing {

AllocationProbe::AllocationProbe() : AllocationProbe(SIZE_MAX) {}

AllocationProbe::AllocationProbe(std::size_t failAbove) {
    gLargest = 0;
    gCount = 0;
    gLive = 0;
    gFailAbove = failAbove;
    ++gProbe;
    gProbing = true;
}

AllocationProbe::~AllocationProbe() {
    gProbing = false;
    gFailAbove = SIZE_MAX;
}

std::size_t AllocationProbe::largest() const { return gLargest.load(); }

std::size_t AllocationProbe::count() const { return gCount.load(); }

std::size_t AllocationProbe::liveBytes() const { return gLive.load(); }

}  // namespace kestrun::testing
