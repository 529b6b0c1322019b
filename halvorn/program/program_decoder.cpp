#include "halvorn/program/program_decoder.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/le_bytes.h"
#include "halvorn/program/connection_work.h"
#include "halvorn/program/program_layout.h"
#include "halvorn/program/target_refusal.h"

namespace halvorn {
namespace {

namespace le = kestrun::le;
using Bytes = std::span<const std::uint8_t>;

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
    return text;
}

std::string num(std::uint64_t value) { return std::to_string(value); }

constexpr std::array<const char*, layout::kPoolCount> kPoolNames = {"blob pool", "node pool",
                                                                    "action pool"};
// Bytes per counted element of each pool.
constexpr std::array<std::uint64_t, layout::kPoolCount> kElementSize = {1, layout::node::kSize,
                                                                        layout::action::kSize};

bool knownNodeType(std::uint32_t type) {
    switch (static_cast<NodeType>(type)) {
        case NodeType::Empty:
        case NodeType::Reflection:
        case NodeType::PortRange:
        case NodeType::Report:
            return true;
    }
    return false;
}

bool knownActionType(std::uint32_t type) {
    switch (static_cast<ActionType>(type)) {
        case ActionType::None:
        case ActionType::Link:
        case ActionType::BlobData:
        case ActionType::BlobArgument:
        case ActionType::LongReport:
        case ActionType::ShortReport:
        case ActionType::Translate:
        case ActionType::ReflectUdp:
        case ActionType::ReflectTcp:
        case ActionType::TranslateAddress:
            return true;
    }
    return false;
}

// Check 16, on the bytes of one translate-to-address action: the family is 4
// or 6, and every byte of its payload that carries nothing is 0: the three
// after the family, the twelve an IPv4 address leaves over, the sixteen after
// the address. An address of all zeros names no computer.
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

struct Block {
    std::uint32_t start = 0;  // first unit
    std::uint64_t units = 0;
    std::uint32_t capacity = 0;
    std::uint32_t count = 0;
    // Byte offset of the contents within the program.
    std::size_t contents() const {
        return layout::header::kSize + layout::kUnitSize * std::size_t{start} +
               layout::block::kHeaderSize;
    }
};

// Decodes one program, already cut out of its request and known to be
// 32 + 8 * usedUnits bytes. Each step relies only on what the steps before it
// checked, so every read below stays inside `program`.
class Decoder {
  public:
    Decoder(Table table, Bytes program) : table_(table), bytes_(program) {}

    Result<Program> run() {
        // Each step only once the ones before it passed.
        Status checked = header();
        if (checked.ok()) checked = blocks();
        if (checked.ok()) checked = nodes();
        if (checked.ok()) checked = actions();
        if (checked.ok()) checked = blobs();
        if (checked.ok()) checked = references();
        if (!checked.ok()) return checked;
        Program program;
        program.table = table_;
        program.nodes = std::move(nodes_);
        program.actions = std::move(actions_);
        program.blobCount = static_cast<std::uint32_t>(blobIds_.size());
        // Last, on a program whose every reference is resolved.
        const std::uint64_t steps = worstConnectionSteps(program);
        if (steps > kMaxConnectionSteps) {
            return fail("one connection can run " + num(steps) + " actions, over the bound of " +
                        num(kMaxConnectionSteps));
        }
        if (Status valid = targets(); !valid.ok()) return valid;
        return program;
    }

  private:
    static Status fail(std::string reason) { return Status::Corruption(std::move(reason)); }

    std::uint32_t u32(std::size_t at) const { return le::getU32(bytes_.data() + at); }
    std::uint16_t u16(std::size_t at) const { return le::getU16(bytes_.data() + at); }
    std::uint8_t u8(std::size_t at) const { return le::getU8(bytes_.data() + at); }

    Status header() {
        const std::uint64_t units = (bytes_.size() - layout::header::kSize) / layout::kUnitSize;
        const std::uint8_t portable = u8(layout::header::kPortable);
        if (portable != 1) {
            return fail("program is not in portable form (portable byte " + num(portable) + ")");
        }
        used_ = u32(layout::header::kUsedUnits);
        const std::uint32_t capacity = u32(layout::header::kCapacityUnits);
        if (used_ != units) {
            return fail("usedUnits " + num(used_) + " does not match the program size of " +
                        num(bytes_.size()) + " bytes (" + num(units) + " units)");
        }
        if (capacity != used_) {
            return fail("capacityUnits " + num(capacity) + " differs from usedUnits " + num(used_) +
                        " in a packed program");
        }
        if (used_ > layout::kMaxUnits) {
            return fail("usedUnits " + num(used_) + " is over " + num(layout::kMaxUnits));
        }
        return Status::OK();
    }

    Status blocks() {
        std::uint64_t total = 0;
        for (std::size_t p = 0; p < layout::kPoolCount; ++p) {
            Block& b = blocks_[p];
            b.start = u32(layout::header::kPoolStart + 4 * p);
            if (b.start >= used_) {
                return fail(std::string(kPoolNames[p]) + " starts at unit " + num(b.start) +
                            ", not below usedUnits " + num(used_));
            }
            // The block header is the first unit of the block, so it lies inside.
            const std::size_t at = layout::header::kSize + layout::kUnitSize * b.start;
            b.capacity = u32(at + layout::block::kCapacity);
            b.count = u32(at + layout::block::kCount);
            b.units = (b.capacity * kElementSize[p] + 15) / layout::kUnitSize;
            if (b.start + b.units > used_) {
                return fail(std::string(kPoolNames[p]) + " block at unit " + num(b.start) +
                            " takes " + num(b.units) + " units, past usedUnits " + num(used_));
            }
            if (b.count > b.capacity) {
                return fail(std::string(kPoolNames[p]) + " count " + num(b.count) +
                            " is over its capacity " + num(b.capacity));
            }
            if (b.count != b.capacity) {
                return fail(std::string(kPoolNames[p]) + " count " + num(b.count) +
                            " differs from its capacity " + num(b.capacity) +
                            " in a packed program");
            }
            total += b.units;
        }
        for (std::size_t p = 0; p < layout::kPoolCount; ++p) {
            for (std::size_t q = p + 1; q < layout::kPoolCount; ++q) {
                const Block& a = blocks_[p];
                const Block& b = blocks_[q];
                if (a.start == b.start ||
                    (a.start < b.start + b.units && b.start < a.start + a.units)) {
                    return fail(std::string(kPoolNames[p]) + " and " + kPoolNames[q] +
                                " blocks overlap");
                }
            }
        }
        // Inside usedUnits and disjoint: they tile units 0..usedUnits-1 exactly
        // when their sizes add up to usedUnits.
        if (total != used_) {
            return fail("pool blocks take " + num(total) + " of " + num(used_) +
                        " units; a packed program has no gaps");
        }
        return Status::OK();
    }

    Status nodes() {
        const Block& b = blocks_[layout::kNodePool];
        nodes_.reserve(b.count);
        for (std::uint32_t i = 0; i < b.count; ++i) {
            const std::size_t at = b.contents() + layout::node::kSize * std::size_t{i};
            Node n;
            n.index = i;
            n.id = u32(at + layout::node::kId);
            const std::uint32_t type = u32(at + layout::node::kType);
            if (!knownNodeType(type)) {
                return fail("node " + num(i) + " has unknown type " + num(type));
            }
            n.type = static_cast<NodeType>(type);
            n.entryNode = u8(at + layout::node::kEntryNode) != 0;
            n.incoming = u8(at + layout::node::kIncoming) != 0;
            n.firstPort = u16(at + layout::node::kFirstPort);
            n.lastPort = u16(at + layout::node::kLastPort);
            // Still the action's id here; references() turns it into an index.
            n.firstAction = u32(at + layout::node::kFirstAction);
            n.actionCount = u32(at + layout::node::kActionCount);
            if (!nodeIndex_.emplace(n.id, i).second) {
                return fail("node " + num(i) + " repeats node id " + num(n.id));
            }
            nodes_.push_back(n);
        }
        return Status::OK();
    }

    Status actions() {
        const Block& b = blocks_[layout::kActionPool];
        actions_.reserve(b.count);
        for (std::uint32_t i = 0; i < b.count; ++i) {
            const std::size_t at = b.contents() + layout::action::kSize * std::size_t{i};
            Action a;
            a.index = i;
            a.id = u32(at + layout::action::kId);
            const std::uint32_t type = u32(at + layout::action::kType);
            if (!knownActionType(type)) {
                return fail("action " + num(i) + " has unknown type " + num(type));
            }
            a.type = static_cast<ActionType>(type);
            switch (a.type) {
                case ActionType::Link:
                    a.targetNode = u32(at + layout::action::kTargetNode);  // an id until resolved
                    a.linkFlag = u8(at + layout::action::kLinkFlag) != 0;
                    break;
                case ActionType::BlobData:
                    blobRefs_.emplace_back(i, u32(at + layout::action::kBlobDataRef));
                    break;
                case ActionType::BlobArgument:
                    blobRefs_.emplace_back(i, u32(at + layout::action::kBlobArgumentRef));
                    break;
                case ActionType::LongReport:
                case ActionType::ShortReport:
                    a.streamId = u32(at + layout::action::kStreamId);
                    break;
                case ActionType::Translate:
                    decodeTranslate(at, a);
                    break;
                case ActionType::TranslateAddress:
                    decodeTranslate(at, a);
                    a.target.ipv6 =
                        u8(at + layout::action::kTargetFamily) == layout::action::kFamilyIpv6;
                    std::copy_n(bytes_.data() + at + layout::action::kTargetAddress,
                                layout::action::kTargetAddressSize, a.target.bytes.begin());
                    targetActions_.push_back(i);
                    break;
                case ActionType::ReflectUdp:
                case ActionType::ReflectTcp:
                    a.reflect = u8(at + layout::action::kReflect) != 0;
                    break;
                case ActionType::None:
                    break;
            }
            if (!actionIndex_.emplace(a.id, i).second) {
                return fail("action " + num(i) + " repeats action id " + num(a.id));
            }
            actions_.push_back(a);
        }
        return Status::OK();
    }

    void decodeTranslate(std::size_t at, Action& a) const {
        a.translatePort = u16(at + layout::action::kTranslatePort);
        a.translateActive = u8(at + layout::action::kTranslateActive) != 0;
        a.singlePort = u8(at + layout::action::kSinglePort) != 0;
    }

    // Check 16, after every other one.
    Status targets() const {
        const Block& b = blocks_[layout::kActionPool];
        for (const std::uint32_t i : targetActions_) {
            const std::size_t at = b.contents() + layout::action::kSize * std::size_t{i};
            const auto fault = targetAddressFault(bytes_.subspan(at, layout::action::kSize));
            if (fault) return fail("action " + num(i) + " " + *fault);
        }
        return Status::OK();
    }

    // Pool 0: 9-byte headers and their data, walked to exactly the count. A
    // packed pool holds live blobs only.
    Status blobs() {
        const Block& b = blocks_[layout::kBlobPool];
        const std::size_t base = b.contents();
        std::uint64_t offset = 0;
        while (offset + layout::blob::kHeaderSize <= b.count) {
            const std::size_t at = base + static_cast<std::size_t>(offset);
            const std::uint32_t id = u32(at + layout::blob::kId);
            const std::uint64_t length = u32(at + layout::blob::kLength);
            if (u8(at + layout::blob::kLive) == 0) {
                return fail("blob at offset " + num(offset) + " is dead in a packed program");
            }
            const std::uint64_t end = offset + layout::blob::kHeaderSize + length;
            if (end > b.count) {
                return fail("blob at offset " + num(offset) + " with " + num(length) +
                            " data bytes runs past the blob pool's count " + num(b.count));
            }
            if (!blobIds_.insert(id).second) {
                return fail("blob at offset " + num(offset) + " repeats blob id " + num(id));
            }
            offset = end;
        }
        if (offset != b.count) {
            return fail("blob pool has " + num(b.count - offset) + " bytes after its last blob");
        }
        return Status::OK();
    }

    Status references() {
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

    Table table_;
    Bytes bytes_;
    std::uint32_t used_ = 0;
    std::array<Block, layout::kPoolCount> blocks_{};
    std::vector<Node> nodes_;
    std::vector<Action> actions_;
    std::unordered_map<std::uint32_t, std::uint32_t> nodeIndex_;    // id -> index
    std::unordered_map<std::uint32_t, std::uint32_t> actionIndex_;  // id -> index
    std::unordered_set<std::uint32_t> blobIds_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> blobRefs_;  // action index, blob id
    std::vector<std::uint32_t> targetActions_;  // indices of the type-23 actions
};

}  // namespace

std::optional<Table> requestTable(std::span<const std::uint8_t> request) {
    if (request.size() < layout::request::kPrefixSize) return std::nullopt;
    const std::uint32_t tableId = le::getU32(request.data() + layout::request::kTableId);
    if (tableId == kTcpTableId) return Table::Tcp;
    if (tableId == kUdpTableId) return Table::Udp;
    return std::nullopt;
}

Result<Program> decodeProgramRequest(std::span<const std::uint8_t> request) {
    namespace rq = layout::request;
    const auto refused = [](std::string reason) { return Status::Corruption(std::move(reason)); };
    if (request.size() < rq::kPrefixSize) {
        return refused("request of " + num(request.size()) + " bytes is shorter than its " +
                       num(rq::kPrefixSize) + "-byte prefix");
    }
    const std::optional<Table> table = requestTable(request);
    if (!table)
        return refused("unknown table id " + num(le::getU32(request.data() + rq::kTableId)));

    const std::uint32_t marker = le::getU32(request.data() + rq::kMarker);
    if (marker != rq::kMarkerValue) {
        return refused("prefix word at offset 4 is " + hex(marker) + ", not 0xFFFFFFFF");
    }
    const std::uint32_t reserved = le::getU32(request.data() + rq::kReserved);
    if (reserved != 0) return refused("prefix word at offset 12 is " + hex(reserved) + ", not 0");
    const std::uint32_t size = le::getU32(request.data() + rq::kProgramSize);
    const std::size_t after = request.size() - rq::kPrefixSize;
    if (size != after) {
        return refused("program size " + num(size) + " does not match the " + num(after) +
                       " bytes after the prefix");
    }
    if (size < layout::header::kSize) {
        return refused("program of " + num(size) + " bytes is shorter than its 32-byte header");
    }
    if ((size - layout::header::kSize) % layout::kUnitSize != 0) {
        return refused("program size " + num(size) + " is not the header and whole 8-byte units");
    }
    return Decoder(*table, request.subspan(rq::kPrefixSize)).run();
}

std::string requestName(std::span<const std::uint8_t> request) {
    const std::optional<Table> table = requestTable(request);
    return table ? std::string(tableName(*table)) : "program request";
}

}  // namespace halvorn
