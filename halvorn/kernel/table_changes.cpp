#include "halvorn/kernel/table_changes.h"

namespace halvorn {

void TableChanges::note(bool added, const char* kind) { ++counts_[{added, kind}]; }

std::string TableChanges::describe(const std::string& table) const {
    const auto counted = [&](bool added) {
        std::string text;
        for (const auto& [key, count] : counts_) {
            if (key.first != added) continue;
            if (!text.empty()) text += ", ";
            text += std::to_string(count) + " " + key.second + (count == 1 ? "" : "s");
        }
        return text;
    };
    const std::string name = "table inet " + table;
    if (deleted_ && !added_) {
        const std::string with = counted(false);
        return "deleted " + name + (with.empty() ? "" : " (with " + with + ")");
    }
    std::string text = (deleted_ && added_) ? "replaced " + name : "in " + name + ":";
    const std::string added = counted(true);
    const std::string deleted = counted(false);
    if (!added.empty()) text += " added " + added;
    if (!deleted.empty()) text += std::string(added.empty() ? "" : ",") + " deleted " + deleted;
    return text;
}

}  // namespace halvorn
