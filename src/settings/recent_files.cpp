/*
 * Keeps a short list of distinct paths, newest first. Both the constructor and later additions go
 * through add, which normalises the path, so one routine upholds order, uniqueness and length.
 */
#include "settings/recent_files.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace kestrun::settings {

std::string normalRecentPath(const std::string& path) {
    if (path.empty()) return {};
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    // Without an absolute form the path is kept as given, still normalised below.
    if (ec) absolute = path;
    return absolute.lexically_normal().string();
}

// With stored A, B, A the last A goes in first, then B, then the front A, which leaves A, B.
RecentFiles::RecentFiles(const std::vector<std::string>& stored) {
    // Oldest first, so that the stored order comes out as it was.
    for (auto it = stored.rbegin(); it != stored.rend(); ++it) {
        if (!it->empty()) add(*it);
    }
}

void RecentFiles::add(const std::string& path) {
    const std::string entry = normalRecentPath(path);
    if (entry.empty()) return;
    // Erasing before inserting means a known path never pushes another one out.
    entries_.erase(std::remove(entries_.begin(), entries_.end(), entry), entries_.end());
    entries_.insert(entries_.begin(), entry);
    if (entries_.size() > kRecentFilePlaces) entries_.resize(kRecentFilePlaces);
}

bool RecentFiles::remove(std::size_t index) {
    if (index >= entries_.size()) return false;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
    return true;
}

std::string RecentFiles::at(std::size_t index) const {
    return index < entries_.size() ? entries_[index] : std::string();
}

}  // namespace kestrun::settings
