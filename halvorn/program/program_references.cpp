// ProgramReader's checks of the program as a graph: every node's run of
// actions, every link and every blob reference names something that is
// there (the ids become indices), and each translate-to-address action names
// a computer it may send to (check 16, after every other one). The bound of
// the work one connection can cause is checked in run(), on the resolved
// program (connection_work.h).
#include <algorithm>
#include <optional>

#include "halvorn/program/program_reader.h"
#include "halvorn/program/target_refusal.h"

namespace halvorn::decoding {
namespace {

// Check 16, on the bytes of one translate-to-address action: the family is 4
// or 6, the keep-address byte 0 or 1, and every byte of its payload that
// carries nothing is 0: the two others after the family, the twelve an IPv4 address leaves over,
// the sixteen after the address. An address of all zeros names no computer.
std::optional<std::string> targetAddressFault(std::span<const std::uint8_t> action) {
    namespace a = layout::action;
    const std::uint8_t family = action[a::kTargetFamily];
    if (family != a::kFamilyIpv4 && family != a::kFamilyIpv6) {
        return "has target family " + num(family) + ", not 4 or 6";
    }
    const std::size_t addressLength = family == a::kFamilyIpv4 ? 4 : a::kTargetAddressSize;
    const std::size_t addressEnd = a::kTargetAddress + addressLength;
    for (std::size_t at = a::kTargetFamily + 1; at < a::kSize; ++at) {
        const bool addressByte = at >= a::kTargetAddress && at < addressEnd;
        // The keep-address byte is 0 or 1.
        if (at == a::kKeepClientAddress && action[at] <= 1) continue;
        if (!addressByte && action[at] != 0) {
            return "has byte " + hex(static_cast<std::uint32_t>(at)) + " set to " +
                   num(action[at]) + " outside its IPv" + num(family) + " target";
        }
    }
    TargetAddress target;
    target.ipv6 = family == a::kFamilyIpv6;
    std::copy_n(action.begin() + a::kTargetAddress, addressLength, target.bytes.begin());
    if (std::optional<std::string> refusal = targetRefusal(target)) {
        return "is refused: " + *refusal;
    }
    return std::nullopt;
}

}  // namespace

Status ProgramReader::references() {
    const std::uint64_t actionCount = actions_.size();
    for (Node& n : nodes_) {
        if (n.actionCount == 0) continue;
        const auto found = actionIndex_.find(n.firstAction);
        if (found == actionIndex_.end()) {
            return fail("node " + num(n.index) + " starts its run at unknown action id " +
                        num(n.firstAction));
        }
        if (found->second + std::uint64_t{n.actionCount} > actionCount) {
            return fail("node " + num(n.index) + " runs " + num(n.actionCount) +
                        " actions from action " + num(found->second) + ", past the last of " +
                        num(actionCount));
        }
        n.firstAction = found->second;
    }
    for (Action& a : actions_) {
        if (a.type != ActionType::Link) continue;
        const auto found = nodeIndex_.find(a.targetNode);
        if (found == nodeIndex_.end()) {
            return fail("action " + num(a.index) + " links to unknown node id " +
                        num(a.targetNode));
        }
        a.targetNode = found->second;
    }
    for (const auto& [index, id] : blobRefs_) {
        if (id != 0 && blobIds_.count(id) == 0) {
            return fail("action " + num(index) + " names unknown blob id " + num(id));
        }
    }
    return Status::OK();
}

// Check 16, after every other one.
Status ProgramReader::targets() const {
    const Block& b = blocks_[layout::kActionPool];
    for (const std::uint32_t i : targetActions_) {
        const std::size_t at = b.contents() + layout::action::kSize * std::size_t{i};
        const auto fault = targetAddressFault(bytes_.subspan(at, layout::action::kSize));
        if (fault) return fail("action " + num(i) + " " + *fault);
    }
    return Status::OK();
}

}  // namespace halvorn::decoding
