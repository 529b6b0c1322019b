// RuleNode and RuleAction: the records of a rule program's node pool (pool 1)
// and action pool (pool 2), their type numbers, their initialisers and the two
// per-table id counters.
//
// Both layouts cross the driver boundary and are fixed to the byte
// (docs/formats.md, "Rule program records"). A record is a view on its bytes in
// a program buffer plus its address; fields are read and written through the
// accessors below, little-endian, never by casting a struct onto the buffer.
//
// Addresses. In linked form some 32-bit words hold the address of a place in the
// program buffer: the node anchors linkNext and linkPrev, and the blob
// references of actions of types 4 and 11. Every such address in this code base
// is an offset from the first byte of the 100000-byte buffer, never a pointer,
// so it fits in 32 bits and does not depend on where the buffer lies.
//
// Ids. Every initialisation of a record draws a fresh id from its table's
// counter: one atomic increment, the new value being the id, or the next id of
// a run of draws taken in one step (IdRun). The counters start at 0 with the
// process and are never reset by the compilers, so ids keep rising from one
// Apply to the next.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/le_bytes.h"

namespace kestrun::compiler {

enum class Table : std::uint8_t {
    Tcp = 1,  // table 1, "rules-1"
    Udp = 2,  // table 2, "rules-2"
};

extern std::atomic<std::uint32_t> tcpIdCounter;
extern std::atomic<std::uint32_t> udpIdCounter;

std::atomic<std::uint32_t>& idCounter(Table table);
// Adds 1 to the table's counter and returns the new value.
std::uint32_t drawId(Table table);

// Ids drawn ahead: count draws of a table's counter taken in one atomic step
// and handed out in the order they were drawn, so each record gets the id that
// one draw of its own would have given it.
class IdRun {
  public:
    IdRun(Table table, std::uint32_t count)
        : table_(table), next_(idCounter(table).fetch_add(count) + 1) {}

    Table table() const { return table_; }
    std::uint32_t take() { return next_++; }

  private:
    Table table_;
    std::uint32_t next_;
};

// Where an initialiser takes a record's id from: a table alone draws one id
// of its counter per record; a run hands out its next id. Both convert
// implicitly, so that an initialiser is called with either.
class IdSource {
  public:
    IdSource(Table table) : table_(table) {}
    IdSource(IdRun& run) : table_(run.table()), run_(&run) {}

    Table table() const { return table_; }
    std::uint32_t take() const { return run_ != nullptr ? run_->take() : drawId(table_); }

  private:
    Table table_;
    IdRun* run_ = nullptr;
};

// The event stream that report actions name.
inline constexpr std::uint32_t kEventStreamId = 1010105;  // 0xF69B9

namespace node_layout {
inline constexpr std::size_t kLinkNext = 0x00;     // u32 anchor: the record's own address
inline constexpr std::size_t kLinkPrev = 0x04;     // u32 anchor: the record's own address
inline constexpr std::size_t kReserved08 = 0x08;   // u32
inline constexpr std::size_t kOrderKey = 0x0C;     // i32, nodes are sorted by it
inline constexpr std::size_t kOrderBound = 0x10;   // i32
inline constexpr std::size_t kId = 0x14;           // u32
inline constexpr std::size_t kType = 0x18;         // u32, NodeType
inline constexpr std::size_t kEntryNode = 0x1E;    // u8
inline constexpr std::size_t kFirstAction = 0x20;  // u32, index (linked) or id (portable)
inline constexpr std::size_t kActionCount = 0x24;  // u32
inline constexpr std::size_t kIncoming = 0x30;     // u8
inline constexpr std::size_t kFirstPort = 0x32;    // u16
inline constexpr std::size_t kLastPort = 0x34;     // u16
inline constexpr std::size_t kSize = 88;
}  // namespace node_layout

namespace action_layout {
inline constexpr std::size_t kId = 0x04;               // u32
inline constexpr std::size_t kType = 0x08;             // u32, ActionType
inline constexpr std::size_t kPayload = 0x10;          // 40 bytes, by type:
inline constexpr std::size_t kTargetNode = 0x10;       //   link: u32 node index (linked) or id
inline constexpr std::size_t kLinkFlag = 0x14;         //   link: u8
inline constexpr std::size_t kStreamId = 0x10;         //   report: u32
inline constexpr std::size_t kTranslatePort = 0x10;    //   translate: u16 port or offset
inline constexpr std::size_t kTranslateActive = 0x12;  //   translate: u8
inline constexpr std::size_t kTranslateSingle = 0x13;  //   translate: u8
inline constexpr std::size_t kReflect = 0x10;          //   reflect: u8
// translate to address: the translate fields at 0x10 to 0x13, then
inline constexpr std::size_t kTargetFamily = 0x14;   //   u8, 4 or 6
inline constexpr std::size_t kTargetAddress = 0x18;  //   16 bytes, network order
inline constexpr std::size_t kTargetAddressSize = 16;
// translate to address, keeping the client's address: 0x16, u8 1 (else 0)
inline constexpr std::size_t kKeepClientAddress = 0x16;
// source match: one network the connection's source may lie in
inline constexpr std::size_t kSourceFamily = 0x10;   //   u8, 4 or 6
inline constexpr std::size_t kSourcePrefix = 0x11;   //   u8, 0 to 32 or 128
inline constexpr std::size_t kSourceAddress = 0x18;  //   16 bytes, network order
// interface match: the interface the connection arrives on or leaves by
inline constexpr std::size_t kInterfaceLength = 0x10;  //   u8, 1 to 15
inline constexpr std::size_t kInterfaceName = 0x11;    //   the name's bytes, the rest 0
inline constexpr std::size_t kInterfaceNameSize = 15;
// taken check: 0x10, u8 TakenBy
inline constexpr std::size_t kTakenBy = 0x10;
inline constexpr std::size_t kBlobRef4 = 0x10;   //   type 4: u32 blob reference, then a u32
inline constexpr std::size_t kBlobRef11 = 0x14;  //   type 11: u32 blob reference, then a u32
inline constexpr std::size_t kSize = 56;
}  // namespace action_layout

enum class NodeType : std::uint32_t {
    Empty = 0,            // placeholder, before the build pass
    ReflectionMatch = 2,  // matches the translated range of a reflecting rule
    PortRangeMatch = 3,   // matches a rule's destination range
    Report = 11,          // makes the driver emit events (table 1 only)
};

enum class ActionType : std::uint32_t {
    None = 0,
    Link = 3,
    BlobData = 4,       // blob reference at 0x10
    BlobArgument = 11,  // blob reference at 0x14
    LongReport = 13,
    ShortReport = 14,
    Translate = 20,
    ReflectUdp = 21,
    ReflectTcp = 22,
    TranslateAddress = 23,  // translate, and send to another computer
    SourceMatch = 24,       // the run goes on only for a connection from its networks
    InterfaceMatch = 25,    // the run goes on only for a connection on its interface
    TakenCheck = 26,        // the next action runs only for a connection this run took
};

// What a taken check (type 26) asks, its byte at 0x10.
enum class TakenBy : std::uint8_t {
    Translation = 1,  // a translate action of this run fired
    Reflection = 2,   // this run reflected the connection, and nothing before it did
};

// The family byte of a translate-to-address action.
inline constexpr std::uint8_t kTargetFamilyIpv4 = 4;
inline constexpr std::uint8_t kTargetFamilyIpv6 = 6;

enum class ReportLength { Long, Short };

// A RuleNode in a program buffer. Cheap to copy; does not own its bytes.
class NodeRecord {
  public:
    NodeRecord(std::uint8_t* bytes, std::uint32_t address) : bytes_(bytes), address_(address) {}

    std::uint8_t* bytes() const { return bytes_; }
    std::uint32_t address() const { return address_; }

    std::uint32_t linkNext() const;
    std::uint32_t linkPrev() const;
    void setAnchors(std::uint32_t address) const;
    std::uint32_t reserved08() const;
    void setReserved08(std::uint32_t value) const;
    std::int32_t orderKey() const;
    std::int32_t orderBound() const;
    void setOrder(std::int32_t key, std::int32_t bound) const;
    std::uint32_t id() const;
    std::uint32_t type() const;
    bool entryNode() const;
    std::uint32_t firstAction() const;
    std::uint32_t actionCount() const;
    void setActions(std::uint32_t first, std::uint32_t count) const;
    void setFirstAction(std::uint32_t first) const;
    void setActionCount(std::uint32_t count) const;
    bool incoming() const;
    std::uint16_t firstPort() const;
    std::uint16_t lastPort() const;

  private:
    std::uint8_t* bytes_;
    std::uint32_t address_;
};

// A RuleAction in a program buffer. Cheap to copy; does not own its bytes.
class ActionRecord {
  public:
    ActionRecord(std::uint8_t* bytes, std::uint32_t address) : bytes_(bytes), address_(address) {}

    std::uint8_t* bytes() const { return bytes_; }
    std::uint32_t address() const { return address_; }

    std::uint32_t id() const;
    std::uint32_t type() const;
    void setType(ActionType type) const;
    std::uint32_t targetNode() const;
    void setTargetNode(std::uint32_t node) const;
    bool linkFlag() const;
    std::uint32_t streamId() const;
    std::uint16_t translatePort() const;
    bool translateActive() const;
    bool translateSinglePort() const;
    bool reflect() const;
    std::uint8_t targetFamily() const;
    const std::uint8_t* targetAddress() const { return bytes_ + action_layout::kTargetAddress; }
    // The u32 at a payload offset, for the blob references of types 4 and 11.
    std::uint32_t word(std::size_t offset) const;
    void setWord(std::size_t offset, std::uint32_t value) const;

  private:
    std::uint8_t* bytes_;
    std::uint32_t address_;
};

// --- NodeRecord ---------------------------------------------------------------

inline std::uint32_t NodeRecord::linkNext() const {
    return le::getU32(bytes_ + node_layout::kLinkNext);
}
inline std::uint32_t NodeRecord::linkPrev() const {
    return le::getU32(bytes_ + node_layout::kLinkPrev);
}
inline void NodeRecord::setAnchors(std::uint32_t address) const {
    le::putU32(bytes_ + node_layout::kLinkNext, address);
    le::putU32(bytes_ + node_layout::kLinkPrev, address);
}
inline std::uint32_t NodeRecord::reserved08() const {
    return le::getU32(bytes_ + node_layout::kReserved08);
}
inline void NodeRecord::setReserved08(std::uint32_t value) const {
    le::putU32(bytes_ + node_layout::kReserved08, value);
}
inline std::int32_t NodeRecord::orderKey() const {
    return le::getI32(bytes_ + node_layout::kOrderKey);
}
inline std::int32_t NodeRecord::orderBound() const {
    return le::getI32(bytes_ + node_layout::kOrderBound);
}
inline void NodeRecord::setOrder(std::int32_t key, std::int32_t bound) const {
    le::putI32(bytes_ + node_layout::kOrderKey, key);
    le::putI32(bytes_ + node_layout::kOrderBound, bound);
}
inline std::uint32_t NodeRecord::id() const { return le::getU32(bytes_ + node_layout::kId); }
inline std::uint32_t NodeRecord::type() const { return le::getU32(bytes_ + node_layout::kType); }
inline bool NodeRecord::entryNode() const { return bytes_[node_layout::kEntryNode] != 0; }
inline std::uint32_t NodeRecord::firstAction() const {
    return le::getU32(bytes_ + node_layout::kFirstAction);
}
inline std::uint32_t NodeRecord::actionCount() const {
    return le::getU32(bytes_ + node_layout::kActionCount);
}
inline void NodeRecord::setActions(std::uint32_t first, std::uint32_t count) const {
    setFirstAction(first);
    setActionCount(count);
}
inline void NodeRecord::setFirstAction(std::uint32_t first) const {
    le::putU32(bytes_ + node_layout::kFirstAction, first);
}
inline void NodeRecord::setActionCount(std::uint32_t count) const {
    le::putU32(bytes_ + node_layout::kActionCount, count);
}
inline bool NodeRecord::incoming() const { return bytes_[node_layout::kIncoming] != 0; }
inline std::uint16_t NodeRecord::firstPort() const {
    return le::getU16(bytes_ + node_layout::kFirstPort);
}
inline std::uint16_t NodeRecord::lastPort() const {
    return le::getU16(bytes_ + node_layout::kLastPort);
}

// --- ActionRecord -------------------------------------------------------------

inline std::uint32_t ActionRecord::id() const { return le::getU32(bytes_ + action_layout::kId); }
inline std::uint32_t ActionRecord::type() const {
    return le::getU32(bytes_ + action_layout::kType);
}
inline void ActionRecord::setType(ActionType type) const {
    le::putU32(bytes_ + action_layout::kType, static_cast<std::uint32_t>(type));
}
inline std::uint32_t ActionRecord::targetNode() const {
    return le::getU32(bytes_ + action_layout::kTargetNode);
}
inline void ActionRecord::setTargetNode(std::uint32_t node) const {
    le::putU32(bytes_ + action_layout::kTargetNode, node);
}
inline bool ActionRecord::linkFlag() const { return bytes_[action_layout::kLinkFlag] != 0; }
inline std::uint32_t ActionRecord::streamId() const {
    return le::getU32(bytes_ + action_layout::kStreamId);
}
inline std::uint16_t ActionRecord::translatePort() const {
    return le::getU16(bytes_ + action_layout::kTranslatePort);
}
inline bool ActionRecord::translateActive() const {
    return bytes_[action_layout::kTranslateActive] != 0;
}
inline bool ActionRecord::translateSinglePort() const {
    return bytes_[action_layout::kTranslateSingle] != 0;
}
inline bool ActionRecord::reflect() const { return bytes_[action_layout::kReflect] != 0; }
inline std::uint8_t ActionRecord::targetFamily() const {
    return bytes_[action_layout::kTargetFamily];
}
inline std::uint32_t ActionRecord::word(std::size_t offset) const {
    return le::getU32(bytes_ + offset);
}
inline void ActionRecord::setWord(std::size_t offset, std::uint32_t value) const {
    le::putU32(bytes_ + offset, value);
}

// Record initialisers: each zero-fills the whole record, takes a fresh id
// (one draw of the table's counter, or the next id of a run) and writes the
// fields it names.
void initEmptyNode(NodeRecord node, IdSource ids);
void initRangeNode(NodeRecord node, IdSource ids, std::uint16_t firstPort, std::uint16_t lastPort,
                   bool incoming);
void initReflectionNode(NodeRecord node, IdSource ids, std::uint16_t firstPort,
                        std::uint16_t lastPort, bool incoming);
void initReportNode(NodeRecord node, IdSource ids);

void initNoAction(ActionRecord action, IdSource ids);
void initTranslateAction(ActionRecord action, IdSource ids, bool singlePort, std::uint16_t port);
// Type 23: a translate action that also sends the connection to another
// computer. family is kTargetFamilyIpv4 (the address in the first 4 of the 16
// bytes, the rest 0) or kTargetFamilyIpv6.
void initTranslateAddressAction(ActionRecord action, IdSource ids, bool singlePort,
                                std::uint16_t port, std::uint8_t family,
                                const std::array<std::uint8_t, 16>& address);
// Type 23 with the keep-address byte set: the connection keeps the client's
// address as its source at the other computer.
void setKeepClientAddress(ActionRecord action);
// Type 24: one network; a run of them takes a connection from any of them.
// family is kTargetFamilyIpv4 (the address in the first 4 bytes) or
// kTargetFamilyIpv6; the address has no bit set past the prefix.
void initSourceMatchAction(ActionRecord action, IdSource ids, std::uint8_t family,
                           std::uint8_t prefixLength, const std::array<std::uint8_t, 16>& address);
// Type 26.
void initTakenCheckAction(ActionRecord action, IdSource ids, TakenBy by);
// Type 25: an interface name of 1 to kInterfaceNameSize bytes.
void initInterfaceMatchAction(ActionRecord action, IdSource ids, std::string_view name);
// Type 22 in table 1, 21 in table 2.
void initReflectAction(ActionRecord action, IdSource ids, bool reflect);
void initLinkAction(ActionRecord action, IdSource ids, std::uint32_t targetNode, bool flag);
void initReportAction(ActionRecord action, IdSource ids, ReportLength length);

}  // namespace kestrun::compiler
