// How many descriptors this process holds, for tests that show that a path
// which fails closes what it opened.
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <thread>

namespace kestrun::testing {

// The entries of /proc/self/fd, less the one the listing itself holds; 0
// where there is no /proc.
inline std::size_t openDescriptors() {
    DIR* listing = ::opendir("/proc/self/fd");
    if (listing == nullptr) return 0;
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(listing);
    return count - 1;
}

// Waits, a few seconds at most, for the count to come down to `count`, as it
// does once a peer's thread has seen its connection end; the count then.
inline std::size_t openDescriptorsOnceAt(std::size_t count) {
    std::size_t now = openDescriptors();
    for (int attempt = 0; now > count && attempt < 250; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        now = openDescriptors();
    }
    return now;
}

}  // namespace kestrun::testing
