// ProgramReader's record readers: the node records of pool 1 and the action
// records of pool 2, each of a known type and with an id of its own, and the
// blobs of pool 0, live and walked to exactly the pool's count. The ids they
// name are resolved later (program_references.cpp).
#include <algorithm>

#include "halvorn/program/program_reader.h"

namespace halvorn::decoding {
namespace {

// There is no default case, so a number that matches no enumerator falls through to false. A new
// node type has to be listed here or its nodes are refused.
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

// A new action type needs a case here to be accepted, and one in the switch of actions() if it has
// fields to decode.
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
        case ActionType::SourceMatch:
        case ActionType::InterfaceMatch:
        case ActionType::TakenCheck:
            return true;
    }
    return false;
}

}  // namespace

// blocks() has already shown that the pool lies inside the program and that its count equals its
// capacity. So the reserve is bounded by the program's size and each record read below stays
// within the bytes.
Status ProgramReader::nodes() {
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
        // When this count is 0, references() skips the node and firstAction stays a raw id, so it
        // must not be used as an index without looking at the count.
        n.actionCount = u32(at + layout::node::kActionCount);
        // emplace leaves an existing entry alone and reports it in second, which is how a repeated
        // id shows. Since one node is pushed per turn, the index stored here is also its position
        // in nodes_.
        if (!nodeIndex_.emplace(n.id, i).second) {
            return fail("node " + num(i) + " repeats node id " + num(n.id));
        }
        nodes_.push_back(n);
    }
    return Status::OK();
}

// Besides decoding the records, this collects the work of later steps: blobRefs_ for references(),
// targetActions_ for targets() and matchActions_ for matches(). An action left out of its list
// would go unchecked there.
Status ProgramReader::actions() {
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
        // Only the fields of the action's own type are read; the others keep the defaults of
        // Action.
        switch (a.type) {
            case ActionType::Link:
                a.targetNode = u32(at + layout::action::kTargetNode);  // an id until resolved
                a.linkFlag = u8(at + layout::action::kLinkFlag) != 0;
                break;
            case ActionType::BlobData:
                // The blobs are not read yet at this point, so the id is only noted with the
                // action's index. references() looks it up later and lets an id of 0 through
                // without a blob.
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
                // Any family byte but the IPv6 one reads as IPv4 here. targets() goes back to the
                // raw byte and refuses what is neither.
                a.target.ipv6 =
                    u8(at + layout::action::kTargetFamily) == layout::action::kFamilyIpv6;
                // The full address field is copied for both families; for IPv4, targets() later
                // requires the bytes after the first four to be 0.
                std::copy_n(bytes_.data() + at + layout::action::kTargetAddress,
                            layout::action::kTargetAddressSize, a.target.bytes.begin());
                a.keepClientAddress = u8(at + layout::action::kKeepClientAddress) != 0;
                targetActions_.push_back(i);
                break;
            case ActionType::SourceMatch:
                a.source.ipv6 =
                    u8(at + layout::action::kSourceFamily) == layout::action::kFamilyIpv6;
                // Taken as it stands: the range of the prefix and the bits beyond it are checked
                // in matches(), on the raw bytes.
                a.source.prefixLength = u8(at + layout::action::kSourcePrefix);
                std::copy_n(bytes_.data() + at + layout::action::kSourceAddress,
                            layout::action::kTargetAddressSize, a.source.bytes.begin());
                matchActions_.push_back(i);
                break;
            case ActionType::InterfaceMatch:
                // The clamp keeps the stored length within the name bytes copied below, even for a
                // raw length of 200. matches() then refuses the program because of the raw byte.
                a.interfaceName.length = std::min<std::uint8_t>(
                    u8(at + layout::action::kInterfaceLength),
                    static_cast<std::uint8_t>(layout::action::kInterfaceNameSize));
                std::copy_n(bytes_.data() + at + layout::action::kInterfaceName,
                            layout::action::kInterfaceNameSize, a.interfaceName.bytes.begin());
                matchActions_.push_back(i);
                break;
            case ActionType::TakenCheck:
                a.takenBy = u8(at + layout::action::kTakenBy) == 2 ? TakenBy::Reflection
                                                                   : TakenBy::Translation;
                matchActions_.push_back(i);
                break;
            case ActionType::ReflectUdp:
            case ActionType::ReflectTcp:
                a.reflect = u8(at + layout::action::kReflect) != 0;
                break;
            case ActionType::None:
                break;
        }
        // Node links and runs rely on ids being unique: with a repeat, a node's firstAction could
        // mean two places in the pool.
        if (!actionIndex_.emplace(a.id, i).second) {
            return fail("action " + num(i) + " repeats action id " + num(a.id));
        }
        actions_.push_back(a);
    }
    return Status::OK();
}

// Shared by the two translating types, which keep these fields at the same offsets. `at` is the
// start of the action's record, not of its payload.
void ProgramReader::decodeTranslate(std::size_t at, Action& a) const {
    a.translatePort = u16(at + layout::action::kTranslatePort);
    a.translateActive = u8(at + layout::action::kTranslateActive) != 0;
    a.singlePort = u8(at + layout::action::kSinglePort) != 0;
}

// Pool 0: 9-byte headers and their data, walked to exactly the count. A
// packed pool holds live blobs only.
Status ProgramReader::blobs() {
    // For this pool the count is in bytes, as its element size is 1, so offsets and count can be
    // compared directly.
    const Block& b = blocks_[layout::kBlobPool];
    const std::size_t base = b.contents();
    // 64 bits wide, so that adding a header and a 32-bit length cannot wrap and slip under the
    // count.
    std::uint64_t offset = 0;
    // With a count of 30, a blob of 5 data bytes ends at 14 and one of 7 at 30, and the walk is
    // done. Each turn moves on by at least a header, so blobs without data cannot stall it. An
    // empty pool passes without a turn.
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
        // The set serves references() as the list of known ids, and run() takes its size as the
        // program's blob count, which is right only without repeats.
        if (!blobIds_.insert(id).second) {
            return fail("blob at offset " + num(offset) + " repeats blob id " + num(id));
        }
        offset = end;
    }
    // The loop also stops when too few bytes remain for a header. With a count of 34 in the
    // example above, the last 4 bytes would be refused here.
    if (offset != b.count) {
        return fail("blob pool has " + num(b.count - offset) + " bytes after its last blob");
    }
    return Status::OK();
}

}  // namespace halvorn::decoding
