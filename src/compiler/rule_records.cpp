#include "compiler/rule_records.h"

#include <cstring>

#include "common/le_bytes.h"

namespace kestrun::compiler {

std::atomic<std::uint32_t> tcpIdCounter{0};
std::atomic<std::uint32_t> udpIdCounter{0};

std::atomic<std::uint32_t>& idCounter(Table table) {
    return table == Table::Tcp ? tcpIdCounter : udpIdCounter;
}

std::uint32_t drawId(Table table) { return idCounter(table).fetch_add(1) + 1; }

// --- NodeRecord ---------------------------------------------------------------

using namespace node_layout;

std::uint32_t NodeRecord::linkNext() const { return le::getU32(bytes_ + kLinkNext); }
std::uint32_t NodeRecord::linkPrev() const { return le::getU32(bytes_ + kLinkPrev); }
void NodeRecord::setAnchors(std::uint32_t address) const {
    le::putU32(bytes_ + kLinkNext, address);
    le::putU32(bytes_ + kLinkPrev, address);
}
std::uint32_t NodeRecord::reserved08() const { return le::getU32(bytes_ + kReserved08); }
void NodeRecord::setReserved08(std::uint32_t value) const {
    le::putU32(bytes_ + kReserved08, value);
}
std::int32_t NodeRecord::orderKey() const { return le::getI32(bytes_ + kOrderKey); }
std::int32_t NodeRecord::orderBound() const { return le::getI32(bytes_ + kOrderBound); }
void NodeRecord::setOrder(std::int32_t key, std::int32_t bound) const {
    le::putI32(bytes_ + kOrderKey, key);
    le::putI32(bytes_ + kOrderBound, bound);
}
std::uint32_t NodeRecord::id() const { return le::getU32(bytes_ + kId); }
std::uint32_t NodeRecord::type() const { return le::getU32(bytes_ + kType); }
bool NodeRecord::entryNode() const { return bytes_[kEntryNode] != 0; }
std::uint32_t NodeRecord::firstAction() const { return le::getU32(bytes_ + kFirstAction); }
std::uint32_t NodeRecord::actionCount() const { return le::getU32(bytes_ + kActionCount); }
void NodeRecord::setActions(std::uint32_t first, std::uint32_t count) const {
    setFirstAction(first);
    setActionCount(count);
}
void NodeRecord::setFirstAction(std::uint32_t first) const {
    le::putU32(bytes_ + kFirstAction, first);
}
void NodeRecord::setActionCount(std::uint32_t count) const {
    le::putU32(bytes_ + kActionCount, count);
}
bool NodeRecord::incoming() const { return bytes_[kIncoming] != 0; }
std::uint16_t NodeRecord::firstPort() const { return le::getU16(bytes_ + kFirstPort); }
std::uint16_t NodeRecord::lastPort() const { return le::getU16(bytes_ + kLastPort); }

// --- ActionRecord -------------------------------------------------------------

std::uint32_t ActionRecord::id() const { return le::getU32(bytes_ + action_layout::kId); }
std::uint32_t ActionRecord::type() const { return le::getU32(bytes_ + action_layout::kType); }
void ActionRecord::setType(ActionType type) const {
    le::putU32(bytes_ + action_layout::kType, static_cast<std::uint32_t>(type));
}
std::uint32_t ActionRecord::targetNode() const {
    return le::getU32(bytes_ + action_layout::kTargetNode);
}
void ActionRecord::setTargetNode(std::uint32_t node) const {
    le::putU32(bytes_ + action_layout::kTargetNode, node);
}
bool ActionRecord::linkFlag() const { return bytes_[action_layout::kLinkFlag] != 0; }
std::uint32_t ActionRecord::streamId() const {
    return le::getU32(bytes_ + action_layout::kStreamId);
}
std::uint16_t ActionRecord::translatePort() const {
    return le::getU16(bytes_ + action_layout::kTranslatePort);
}
bool ActionRecord::translateActive() const { return bytes_[action_layout::kTranslateActive] != 0; }
bool ActionRecord::translateSinglePort() const {
    return bytes_[action_layout::kTranslateSingle] != 0;
}
bool ActionRecord::reflect() const { return bytes_[action_layout::kReflect] != 0; }
std::uint32_t ActionRecord::word(std::size_t offset) const { return le::getU32(bytes_ + offset); }
void ActionRecord::setWord(std::size_t offset, std::uint32_t value) const {
    le::putU32(bytes_ + offset, value);
}

// --- Initialisers -------------------------------------------------------------

namespace {

std::uint8_t flag(bool value) { return value ? 1 : 0; }

void startNode(NodeRecord node, Table table, NodeType type, bool entry) {
    std::uint8_t* p = node.bytes();
    std::memset(p, 0, node_layout::kSize);
    node.setAnchors(node.address());
    node.setOrder(-1, -1);
    le::putU32(p + kId, drawId(table));
    le::putU32(p + kType, static_cast<std::uint32_t>(type));
    p[kEntryNode] = flag(entry);
}

void startMatchNode(NodeRecord node, Table table, NodeType type, std::uint16_t firstPort,
                    std::uint16_t lastPort, bool incoming) {
    startNode(node, table, type, true);
    std::uint8_t* p = node.bytes();
    p[kIncoming] = flag(incoming);
    le::putU16(p + kFirstPort, firstPort);
    le::putU16(p + kLastPort, lastPort);
}

void startAction(ActionRecord action, Table table, ActionType type) {
    std::memset(action.bytes(), 0, action_layout::kSize);
    le::putU32(action.bytes() + action_layout::kId, drawId(table));
    action.setType(type);
}

}  // namespace

void initEmptyNode(NodeRecord node, Table table) { startNode(node, table, NodeType::Empty, true); }

void initRangeNode(NodeRecord node, Table table, std::uint16_t firstPort, std::uint16_t lastPort,
                   bool incoming) {
    startMatchNode(node, table, NodeType::PortRangeMatch, firstPort, lastPort, incoming);
}

void initReflectionNode(NodeRecord node, Table table, std::uint16_t firstPort,
                        std::uint16_t lastPort, bool incoming) {
    startMatchNode(node, table, NodeType::ReflectionMatch, firstPort, lastPort, incoming);
}

void initReportNode(NodeRecord node, Table table) {
    startNode(node, table, NodeType::Report, false);
}

void initNoAction(ActionRecord action, Table table) {
    startAction(action, table, ActionType::None);
}

void initTranslateAction(ActionRecord action, Table table, bool singlePort, std::uint16_t port) {
    startAction(action, table, ActionType::Translate);
    std::uint8_t* p = action.bytes();
    le::putU16(p + action_layout::kTranslatePort, port);
    p[action_layout::kTranslateActive] = 1;
    p[action_layout::kTranslateSingle] = flag(singlePort);
}

void initReflectAction(ActionRecord action, Table table, bool reflect) {
    startAction(action, table,
                table == Table::Tcp ? ActionType::ReflectTcp : ActionType::ReflectUdp);
    action.bytes()[action_layout::kReflect] = flag(reflect);
}

void initLinkAction(ActionRecord action, Table table, std::uint32_t targetNode, bool flagValue) {
    startAction(action, table, ActionType::Link);
    action.setTargetNode(targetNode);
    action.bytes()[action_layout::kLinkFlag] = flag(flagValue);
}

void initReportAction(ActionRecord action, Table table, ReportLength length) {
    startAction(action, table,
                length == ReportLength::Long ? ActionType::LongReport : ActionType::ShortReport);
    le::putU32(action.bytes() + action_layout::kStreamId, kEventStreamId);
}

}  // namespace kestrun::compiler
