#include "halvorn/program/interpreter.h"

#include <cstddef>
#include <utility>

namespace halvorn {
namespace {

std::uint32_t ipv4Of(const TargetAddress& address) {
    const auto& b = address.bytes;
    return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
           static_cast<std::uint32_t>(b[2]) << 8 | b[3];
}

// A row of source matches: whether the run is inside one, and whether the
// connection met any of its networks yet.
struct SourceRow {
    bool open = false;
    bool met = false;
};

class Run {
  public:
    Run(const Program& program, const Connection& connection)
        : program_(program), connection_(connection) {}

    Outcome finish() {
        // Pass 1 on the original port, pass 2 on the port after pass 1.
        runEntryNodes(NodeType::PortRange, connection_.port);
        runEntryNodes(NodeType::Reflection, outcome_.translatedPort.value_or(connection_.port));
        outcome_.destinationPort = outcome_.translatedPort.value_or(connection_.port);
        // Reflection brings the connection to this computer, wherever the
        // translation before it meant to send it.
        if (outcome_.reflected) outcome_.target.reset();
        if (!outcome_.target) outcome_.keepsClientAddress = false;
        if (outcome_.target) {
            outcome_.destination = outcome_.target->ipv6 ? 0 : ipv4Of(*outcome_.target);
        } else if (outcome_.reflected || connection_.direction == Direction::Incoming) {
            outcome_.destination = kLocalHost;
        } else {
            outcome_.destination = connection_.peer;
        }
        return std::move(outcome_);
    }

  private:
    void runEntryNodes(NodeType type, std::uint16_t port) {
        const bool incoming = connection_.direction == Direction::Incoming;
        for (const Node& node : program_.nodes) {
            if (!node.entryNode || node.type != type || node.incoming != incoming) continue;
            if (port < node.firstPort || port > node.lastPort) continue;
            runActions(node, /*linked=*/false);
        }
    }

    // One node's run, in pool order. A flag-1 link runs the target's actions
    // and goes on; links met inside such a linked run are not followed, so no
    // program can loop. A flag-0 link ends the run it stands in, and so does
    // a match the connection does not meet. A node's run that gets past its
    // matches (a run with none at once) has matched the connection.
    void runActions(const Node& node, bool linked) {
        SourceRow row;
        const bool translatedBefore = outcome_.translatedPort.has_value();
        const bool reflectedBefore = outcome_.reflected;
        // The group a long report opened in this run, while the very next
        // action may still be its short report.
        constexpr std::size_t kNone = static_cast<std::size_t>(-1);
        std::size_t openPair = kNone;
        for (std::uint32_t i = 0; i < node.actionCount; ++i) {
            const Action& action = program_.actions[node.firstAction + i];
            if (row.open && action.type != ActionType::SourceMatch) {
                if (!row.met) return;
                row = {};
            }
            if (!linked && !isMatch(action.type)) outcome_.matched = true;
            ++outcome_.steps;
            std::size_t pairCandidate = kNone;
            switch (action.type) {
                case ActionType::Translate:
                case ActionType::TranslateAddress:
                    if (action.translateActive && !outcome_.translatedPort) {
                        outcome_.translatedPort =
                            action.singlePort ? action.translatePort
                                              : static_cast<std::uint16_t>(connection_.port +
                                                                           action.translatePort);
                        if (action.type == ActionType::TranslateAddress) {
                            outcome_.target = action.target;
                            outcome_.keepsClientAddress = action.keepClientAddress;
                        }
                    }
                    break;
                case ActionType::ReflectUdp:
                case ActionType::ReflectTcp:
                    if (action.reflect) outcome_.reflected = true;
                    break;
                case ActionType::LongReport:
                    ++outcome_.recordCount;
                    // Room is kept for the port record that may follow, so a
                    // pair is never handed out in half.
                    if (!room(kAddressRecordSize + kPortRecordSize)) break;
                    outcome_.groups.push_back({action.streamId, {peerRecord(action.index)}});
                    pairCandidate = outcome_.groups.size() - 1;
                    break;
                case ActionType::ShortReport: {
                    ++outcome_.recordCount;
                    if (openPair != kNone &&
                        outcome_.groups[openPair].streamId == action.streamId) {
                        outcome_.groups[openPair].records.push_back(
                            portRecord(action.index, connection_.port));
                    } else if (room(kPortRecordSize)) {
                        outcome_.groups.push_back(
                            {action.streamId, {portRecord(action.index, connection_.port)}});
                    }
                    break;
                }
                case ActionType::SourceMatch:
                    row.open = true;
                    if (const auto source = sourceOf(connection_))
                        row.met = row.met || inNetwork(*source, action.source);
                    break;
                case ActionType::InterfaceMatch:
                    if (connection_.interfaceName != action.interfaceName.view()) return;
                    break;
                case ActionType::TakenCheck: {
                    const bool taken = action.takenBy == TakenBy::Translation
                                           ? !translatedBefore && outcome_.translatedPort
                                           : !reflectedBefore && outcome_.reflected;
                    // The next action, unless this run took the connection.
                    if (!taken) ++i;
                    break;
                }
                case ActionType::Link:
                    if (!action.linkFlag) return;
                    if (!linked) runActions(program_.nodes[action.targetNode], /*linked=*/true);
                    break;
                case ActionType::None:
                case ActionType::BlobData:
                case ActionType::BlobArgument:
                    break;
            }
            openPair = pairCandidate;
        }
        if (row.open && !row.met) return;
        if (!linked) outcome_.matched = true;
    }

    static bool isMatch(ActionType type) {
        return type == ActionType::SourceMatch || type == ActionType::InterfaceMatch;
    }

    RecordBytes peerRecord(std::uint32_t kind) const {
        return connection_.peer6 ? ipv6AddressRecord(kind, *connection_.peer6)
                                 : addressRecord(kind, connection_.peer);
    }

    // Takes room for bytes of records to hand out, if they fit under the
    // limit; after the first that does not, no more records are handed out.
    bool room(std::size_t bytes) {
        if (full_ || handedOut_ + bytes > kMaxRecordBytesPerConnection) {
            full_ = true;
            return false;
        }
        handedOut_ += bytes;
        return true;
    }

    static constexpr std::size_t kAddressRecordSize =
        record_layout::kHeaderSize + record_layout::kAddressPayloadSize;
    static constexpr std::size_t kPortRecordSize =
        record_layout::kHeaderSize + record_layout::kPortPayloadSize;

    const Program& program_;
    const Connection& connection_;
    Outcome outcome_;
    std::size_t handedOut_ = 0;
    bool full_ = false;
};

}  // namespace

std::optional<TargetAddress> sourceOf(const Connection& connection) {
    if (connection.direction != Direction::Incoming) return std::nullopt;
    TargetAddress source;
    if (connection.peer6) {
        source.ipv6 = true;
        source.bytes = *connection.peer6;
    } else {
        for (int i = 0; i < 4; ++i)
            source.bytes[i] = static_cast<std::uint8_t>(connection.peer >> (24 - 8 * i));
    }
    return source;
}

bool inNetwork(const TargetAddress& address, const SourceNetwork& network) {
    if (address.ipv6 != network.ipv6) return false;
    const std::size_t whole = network.prefixLength / 8;
    for (std::size_t i = 0; i < whole; ++i) {
        if (address.bytes[i] != network.bytes[i]) return false;
    }
    const unsigned rest = network.prefixLength % 8;
    if (rest == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (address.bytes[whole] & mask) == (network.bytes[whole] & mask);
}

Outcome interpret(const Program* program, const Connection& connection) {
    if (program == nullptr) {
        Program empty;
        empty.table = tableFor(connection.protocol);
        return Run(empty, connection).finish();
    }
    return Run(*program, connection).finish();
}

}  // namespace halvorn
