#include "halvorn/program/program_digest.h"

#include <vector>

#include "common/le_bytes.h"
#include "halvorn/program/program_layout.h"

namespace halvorn {

namespace {

// The offset of a pool's first record in the request.
std::size_t recordsOf(std::span<const std::uint8_t> request, std::size_t pool) {
    const std::size_t program = layout::request::kPrefixSize;
    const std::uint32_t start =
        kestrun::le::getU32(request.data() + program + layout::header::kPoolStart + 4 * pool);
    return program + layout::header::kSize + layout::kUnitSize * std::size_t{start} +
           layout::block::kHeaderSize;
}

}  // namespace

kestrun::Sha256Digest programDigest(std::span<const std::uint8_t> request, const Program& program) {
    // The decoder has checked that every pool and record lies within it.
    std::vector<std::uint8_t> canonical(request.begin(), request.end());
    std::uint8_t* bytes = canonical.data();
    kestrun::le::putU32(bytes + layout::request::kPrefixSize + layout::header::kIdSnapshot, 0);
    const std::size_t nodes = recordsOf(request, layout::kNodePool);
    for (const Node& node : program.nodes) {
        std::uint8_t* record = bytes + nodes + layout::node::kSize * std::size_t{node.index};
        kestrun::le::putU32(record + layout::node::kId, node.index + 1);
        if (node.actionCount != 0)
            kestrun::le::putU32(record + layout::node::kFirstAction, node.firstAction + 1);
    }
    const std::size_t actions = recordsOf(request, layout::kActionPool);
    for (const Action& action : program.actions) {
        std::uint8_t* record = bytes + actions + layout::action::kSize * std::size_t{action.index};
        kestrun::le::putU32(record + layout::action::kId, action.index + 1);
        if (action.type == ActionType::Link)
            kestrun::le::putU32(record + layout::action::kTargetNode, action.targetNode + 1);
    }
    return kestrun::Sha256::of(canonical);
}

}  // namespace halvorn
