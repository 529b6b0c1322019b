#include "compiler/rule_records.h"

#include <algorithm>
#include <cstring>

#include "common/le_bytes.h"

namespace kestrun::compiler {

std::atomic<std::uint32_t> tcpIdCounter{0};
std::atomic<std::uint32_t> udpIdCounter{0};

std::atomic<std::uint32_t>& idCounter(Table table) {
    return table == Table::Tcp ? tcpIdCounter : udpIdCounter;
}

// fetch_add returns the value before the increment, so adding 1 gives the id just claimed, and
// concurrent callers get different ones. With the counter at 41 the caller gets 42 and the counter
// holds 42, the last id drawn. The first id is 1; 0 comes up only once the 32-bit counter wraps.
std::uint32_t drawId(Table table) { return idCounter(table).fetch_add(1) + 1; }

using namespace node_layout;

// --- Initialisers -------------------------------------------------------------

namespace {

std::uint8_t flag(bool value) { return value ? 1 : 0; }

void startNode(NodeRecord node, IdSource ids, NodeType type, bool entry) {
    std::uint8_t* p = node.bytes();
    std::memset(p, 0, node_layout::kSize);
    // The anchors are set from the record's own address, so a node must be initialised in the slot
    // where it will live.
    node.setAnchors(node.address());
    node.setOrder(-1, -1);
    le::putU32(p + kId, ids.take());
    le::putU32(p + kType, static_cast<std::uint32_t>(type));
    p[kEntryNode] = flag(entry);
}

// Both match types are entry nodes and differ only in the type value. The ports are stored as
// given, with no check of their order.
void startMatchNode(NodeRecord node, IdSource ids, NodeType type, std::uint16_t firstPort,
                    std::uint16_t lastPort, bool incoming) {
    startNode(node, ids, type, true);
    std::uint8_t* p = node.bytes();
    p[kIncoming] = flag(incoming);
    le::putU16(p + kFirstPort, firstPort);
    le::putU16(p + kLastPort, lastPort);
}

void startAction(ActionRecord action, IdSource ids, ActionType type) {
    std::memset(action.bytes(), 0, action_layout::kSize);
    le::putU32(action.bytes() + action_layout::kId, ids.take());
    action.setType(type);
}

}  // namespace

void initEmptyNode(NodeRecord node, IdSource ids) { startNode(node, ids, NodeType::Empty, true); }

void initRangeNode(NodeRecord node, IdSource ids, std::uint16_t firstPort, std::uint16_t lastPort,
                   bool incoming) {
    startMatchNode(node, ids, NodeType::PortRangeMatch, firstPort, lastPort, incoming);
}

void initReflectionNode(NodeRecord node, IdSource ids, std::uint16_t firstPort,
                        std::uint16_t lastPort, bool incoming) {
    startMatchNode(node, ids, NodeType::ReflectionMatch, firstPort, lastPort, incoming);
}

void initReportNode(NodeRecord node, IdSource ids) {
    // Unlike the other node initialisers, this one leaves the entry flag 0.
    startNode(node, ids, NodeType::Report, false);
}

void initNoAction(ActionRecord action, IdSource ids) { startAction(action, ids, ActionType::None); }

void initTranslateAction(ActionRecord action, IdSource ids, bool singlePort, std::uint16_t port) {
    startAction(action, ids, ActionType::Translate);
    std::uint8_t* p = action.bytes();
    le::putU16(p + action_layout::kTranslatePort, port);
    p[action_layout::kTranslateActive] = 1;
    p[action_layout::kTranslateSingle] = flag(singlePort);
}

void initTranslateAddressAction(ActionRecord action, IdSource ids, bool singlePort,
                                std::uint16_t port, std::uint8_t family,
                                const std::array<std::uint8_t, 16>& address) {
    startAction(action, ids, ActionType::TranslateAddress);
    std::uint8_t* p = action.bytes();
    le::putU16(p + action_layout::kTranslatePort, port);
    p[action_layout::kTranslateActive] = 1;
    p[action_layout::kTranslateSingle] = flag(singlePort);
    p[action_layout::kTargetFamily] = family;
    // IPv4 takes the first 4 bytes; the other 12 stay 0 whatever the caller held.
    const std::size_t length = family == kTargetFamilyIpv4 ? 4 : action_layout::kTargetAddressSize;
    std::memcpy(p + action_layout::kTargetAddress, address.data(), length);
}

void setKeepClientAddress(ActionRecord action) {
    action.bytes()[action_layout::kKeepClientAddress] = 1;
}

void initSourceMatchAction(ActionRecord action, IdSource ids, std::uint8_t family,
                           std::uint8_t prefixLength, const std::array<std::uint8_t, 16>& address) {
    startAction(action, ids, ActionType::SourceMatch);
    std::uint8_t* p = action.bytes();
    p[action_layout::kSourceFamily] = family;
    p[action_layout::kSourcePrefix] = prefixLength;
    const std::size_t length = family == kTargetFamilyIpv4 ? 4 : action_layout::kTargetAddressSize;
    std::memcpy(p + action_layout::kSourceAddress, address.data(), length);
}

void initTakenCheckAction(ActionRecord action, IdSource ids, TakenBy by) {
    startAction(action, ids, ActionType::TakenCheck);
    action.bytes()[action_layout::kTakenBy] = static_cast<std::uint8_t>(by);
}

void initInterfaceMatchAction(ActionRecord action, IdSource ids, std::string_view name) {
    startAction(action, ids, ActionType::InterfaceMatch);
    std::uint8_t* p = action.bytes();
    const std::size_t length = std::min(name.size(), action_layout::kInterfaceNameSize);
    p[action_layout::kInterfaceLength] = static_cast<std::uint8_t>(length);
    std::memcpy(p + action_layout::kInterfaceName, name.data(), length);
}

void initReflectAction(ActionRecord action, IdSource ids, bool reflect) {
    // The id source's table also selects the action type, so ids drawn for the UDP table give
    // ReflectUdp.
    startAction(action, ids,
                ids.table() == Table::Tcp ? ActionType::ReflectTcp : ActionType::ReflectUdp);
    action.bytes()[action_layout::kReflect] = flag(reflect);
}

void initLinkAction(ActionRecord action, IdSource ids, std::uint32_t targetNode, bool flagValue) {
    startAction(action, ids, ActionType::Link);
    action.setTargetNode(targetNode);
    action.bytes()[action_layout::kLinkFlag] = flag(flagValue);
}

void initReportAction(ActionRecord action, IdSource ids, ReportLength length) {
    // The length is kept only as the action type; both types carry the same stream id.
    startAction(action, ids,
                length == ReportLength::Long ? ActionType::LongReport : ActionType::ShortReport);
    le::putU32(action.bytes() + action_layout::kStreamId, kEventStreamId);
}

}  // namespace kestrun::compiler
