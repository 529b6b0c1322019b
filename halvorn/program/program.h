// A rule program as halvornd holds it after decoding a program request.
//
// Plain values: every reference is already checked and resolved to a pool
// index, so the interpreter never looks anything up and never fails. A decoded
// program is immutable once made and is shared as shared_ptr<const Program>
// between the program store and whoever is interpreting it; any thread may
// read it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace halvorn {

enum class Table : std::uint8_t { Tcp = 1, Udp = 2 };

inline constexpr std::uint32_t kTcpTableId = 1010104;  // 0x000F69B8, "rules-1"
inline constexpr std::uint32_t kUdpTableId = 1110105;  // 0x0010F059, "rules-2"

constexpr std::string_view tableName(Table table) {
    return table == Table::Tcp ? "rules-1" : "rules-2";
}

constexpr int tableNumber(Table table) { return table == Table::Tcp ? 1 : 2; }

enum class NodeType : std::uint32_t { Empty = 0, Reflection = 2, PortRange = 3, Report = 11 };

enum class ActionType : std::uint32_t {
    None = 0,
    Link = 3,
    BlobData = 4,
    BlobArgument = 11,
    LongReport = 13,
    ShortReport = 14,
    Translate = 20,
    ReflectUdp = 21,
    ReflectTcp = 22,
    TranslateAddress = 23,  // a translate that also sends to another computer
    SourceMatch = 24,       // a run of them: the connection comes from one of their networks
    InterfaceMatch = 25,    // the connection arrives on (leaves by) this interface
    TakenCheck = 26,        // the next action runs only if this run took the connection
};

// What a taken check asks.
enum class TakenBy : std::uint8_t {
    Translation = 1,  // a translate action of this run fired
    Reflection = 2,   // this run reflected the connection, and nothing before it had
};

// Where a translate-to-address action sends its connections.
struct TargetAddress {
    bool ipv6 = false;
    std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 in the first 4, the rest 0
    bool operator==(const TargetAddress&) const = default;
};

// The network of a source match (type 24): no bit is set past the prefix.
struct SourceNetwork {
    bool ipv6 = false;
    std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 in the first 4
    std::uint8_t prefixLength = 0;
    bool operator==(const SourceNetwork&) const = default;
};

// The name of an interface match (type 25): 1 to 15 bytes.
struct InterfaceName {
    std::uint8_t length = 0;
    std::array<char, 15> bytes{};
    std::string_view view() const { return {bytes.data(), length}; }
    bool operator==(const InterfaceName&) const = default;
};

struct Node {
    std::uint32_t index = 0;  // position in pool 1
    std::uint32_t id = 0;
    NodeType type = NodeType::Empty;
    bool entryNode = false;
    bool incoming = false;
    std::uint16_t firstPort = 0;
    std::uint16_t lastPort = 0;
    std::uint32_t firstAction = 0;  // pool-2 index of the run's first action
    std::uint32_t actionCount = 0;  // firstAction + actionCount <= action count
};

struct Action {
    std::uint32_t index = 0;  // position in pool 2; also the kind of a report's record
    std::uint32_t id = 0;
    ActionType type = ActionType::None;
    // Link: the pool-1 index of the target node, and whether the link is followed.
    std::uint32_t targetNode = 0;
    bool linkFlag = false;
    // Long and short report.
    std::uint32_t streamId = 0;
    // Translate (20 and 23).
    std::uint16_t translatePort = 0;
    bool translateActive = false;
    bool singlePort = false;
    // Translate to address (23) only.
    TargetAddress target;
    bool keepClientAddress = false;
    // Source match (24), interface match (25), taken check (26).
    SourceNetwork source;
    InterfaceName interfaceName;
    TakenBy takenBy = TakenBy::Translation;
    // Reflect (21 and 22).
    bool reflect = false;
};

constexpr bool isTranslate(ActionType type) {
    return type == ActionType::Translate || type == ActionType::TranslateAddress;
}

struct Program {
    Table table = Table::Tcp;
    std::vector<Node> nodes;      // pool order
    std::vector<Action> actions;  // pool order
    std::uint32_t blobCount = 0;
};

}  // namespace halvorn
