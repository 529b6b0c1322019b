// What NftBackend (nft_backend.h) reports besides installs: the counts of
// the ports its rules translate, and the other firewalls' chains that may
// drop their connections.

#include "halvorn/kernel/counts_table.h"
#include "halvorn/kernel/nft_backend.h"
#include "halvorn/kernel/ruleset_advice.h"
#include "halvorn/kernel/ruleset_rules.h"

namespace halvorn {

std::vector<Blocker> NftBackend::blockers() {
    std::vector<KernelTable> tables;
    for (const auto& table : installed_) {
        if (table) tables.push_back(*table);
    }
    std::vector<ChainVerdict> chains;
    if (Result<std::vector<ChainVerdict>> read = readOtherChains(); read.ok()) {
        chains = read.take();
    } else if (options_.log) {
        options_.log("warning: cannot list the ruleset for the other firewalls' chains");
    }
    return findBlockers(chains, tables, legacyIptablesTables());
}

std::vector<PortCount> NftBackend::counts() {
    if (counts_ == nullptr) return {};
    Result<std::vector<PortCount>> read = counts_->read();
    if (!read.ok()) {
        if (options_.log)
            options_.log("warning: cannot read the counts: " + read.status().message());
        return {};
    }
    // Only the ports these rules translate: the table counts every
    // connection a NAT translated, whoever's rule it was.
    std::vector<PortCount> ours;
    for (const PortCount& count : read.value()) {
        const std::optional<KernelTable>& table =
            installed_[count.protocol == Protocol::Tcp ? 0 : 1];
        if (table && landingOf(*table, count.direction, count.port)) ours.push_back(count);
    }
    return ours;
}

}  // namespace halvorn
