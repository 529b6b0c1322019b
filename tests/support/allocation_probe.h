// Watches the number and sizes of the allocations made through operator new while a probe
// is open, to show what a piece of code reserves and still holds. Linking
// allocation_probe.cpp into a test binary replaces the global operator new
// and delete, for single objects and arrays.
#pragma once

#include <cstddef>

namespace kestrun::testing {

class AllocationProbe {
  public:
    AllocationProbe();
    // While this probe is open, every allocation of more than failAbove bytes
    // throws std::bad_alloc, as when memory runs out.
    explicit AllocationProbe(std::size_t failAbove);
    ~AllocationProbe();
    AllocationProbe(const AllocationProbe&) = delete;
    AllocationProbe& operator=(const AllocationProbe&) = delete;

    // The largest single allocation since the probe opened.
    std::size_t largest() const;
    // How many allocations were made since the probe opened.
    std::size_t count() const;
    // Bytes allocated since the probe opened and not released yet.
    std::size_t liveBytes() const;
};

}  // namespace kestrun::testing
