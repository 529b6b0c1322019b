// What one transaction did to one of halvornd's tables, in words.
//
// The ruleset watch (nft_monitor.h) notes each notification of a
// transaction here, one TableChanges a table, and describes it in the
// incident that the keeper logs ("in table inet halvorn: added 3 rules,
// deleted 2 elements"). A plain value: one owner, no locking.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>

namespace halvorn {

// The changes of one transaction to one table: counts by what was done.
class TableChanges {
  public:
    void note(bool added, const char* kind);
    void tableDeleted() { deleted_ = true; }
    void tableAdded() { added_ = true; }
    std::string describe(const std::string& table) const;
    bool any() const { return deleted_ || added_ || !counts_.empty(); }

  private:
    bool deleted_ = false;
    bool added_ = false;
    std::map<std::pair<bool, std::string>, std::size_t> counts_;  // (added, kind) -> how many
};

}  // namespace halvorn
