// The list of the rule files most recently loaded or saved: four places,
// place 0 the most recent.
//
// Adding a path puts it in place 0 and moves the others down; a path already
// in the list moves to place 0 instead of appearing twice; a path pushed out
// of place 3 is dropped. Paths are compared as given, after making them
// absolute and lexically normal, so "a/../b.Kestrun" and "b.Kestrun" in the
// same folder are one entry.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kestrun::settings {

inline constexpr std::size_t kRecentFilePlaces = 4;

class RecentFiles {
  public:
    RecentFiles() = default;
    // A stored list: empty entries are skipped, duplicates and what does not
    // fit are dropped.
    explicit RecentFiles(const std::vector<std::string>& stored);

    void add(const std::string& path);
    // Removes the entry at index; the entries after it move up. False when
    // there is none.
    bool remove(std::size_t index);

    // The path in a place, or empty when the place is empty or beyond the list.
    std::string at(std::size_t index) const;
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const std::vector<std::string>& entries() const { return entries_; }

  private:
    std::vector<std::string> entries_;
};

// The form a path is kept in: absolute and lexically normal.
std::string normalRecentPath(const std::string& path);

}  // namespace kestrun::settings
