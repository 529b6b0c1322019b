// Fuzz target: halvornd's decoder and checker of program requests, and the
// interpreter that runs what it accepts.
//
// The input is a program request. A refused request must come with a reason;
// an accepted one must hold only references the interpreter can follow
// without a check (every run inside the action pool, every link to a node),
// and running connections through it must give a consistent outcome: the
// destination port is the translated one when a translation fired, the
// destination is the local host when reflected or incoming (or, when a
// translate-to-address sent it to another computer, that address), the records
// counted are at least those handed out for queuing, and no connection runs
// more actions than the decoder's bound, nor more than the program's own
// worst connection.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "halvorn/program/connection_work.h"
#include "halvorn/program/interpreter.h"
#include "halvorn/program/program_decoder.h"

namespace {

using namespace halvorn;

void checkProgram(const Program& program) {
    for (std::size_t i = 0; i < program.nodes.size(); ++i) {
        const Node& node = program.nodes[i];
        if (node.index != i) std::abort();
        if (node.actionCount != 0 &&
            std::uint64_t{node.firstAction} + node.actionCount > program.actions.size()) {
            std::abort();
        }
    }
    for (std::size_t i = 0; i < program.actions.size(); ++i) {
        const Action& action = program.actions[i];
        if (action.index != i) std::abort();
        if (action.type == ActionType::Link && action.targetNode >= program.nodes.size()) {
            std::abort();
        }
    }
}

void checkOutcome(const Connection& connection, const Outcome& outcome, std::uint64_t worst) {
    if (outcome.destinationPort != outcome.translatedPort.value_or(connection.port)) std::abort();
    const bool local = outcome.reflected || connection.direction == Direction::Incoming;
    if (outcome.target) {
        // Sent to another computer: never reflected, and only by a translation
        // that fired; the IPv4 destination is the target's (0 for IPv6).
        if (outcome.reflected || !outcome.translatedPort) std::abort();
        if (!outcome.target->ipv6) {
            const auto& b = outcome.target->bytes;
            const std::uint32_t v4 = static_cast<std::uint32_t>(b[0]) << 24 |
                                     static_cast<std::uint32_t>(b[1]) << 16 |
                                     static_cast<std::uint32_t>(b[2]) << 8 | b[3];
            if (outcome.destination != v4) std::abort();
        } else if (outcome.destination != 0) {
            std::abort();
        }
    } else if (outcome.destination != (local ? kLocalHost : connection.peer)) {
        std::abort();
    }
    std::uint64_t handedOut = 0;
    for (const RecordGroup& group : outcome.groups) {
        if (group.records.empty()) std::abort();
        handedOut += group.records.size();
    }
    if (handedOut > outcome.recordCount) std::abort();
    if (outcome.recordCount > outcome.steps || outcome.steps > worst) std::abort();
    if (!outcome.matched && (outcome.recordCount != 0 || outcome.translatedPort)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Result<Program> result = decodeProgramRequest({data, size});
    if (!result.ok()) {
        if (result.status().message().empty()) std::abort();
        return 0;
    }
    const Program& program = result.value();
    if (size > kMaxRequestSize) std::abort();
    checkProgram(program);
    const std::uint64_t worst = worstConnectionSteps(program);
    if (worst > kMaxConnectionSteps) std::abort();

    // Connections at the edges of every node's range, both directions.
    const Protocol protocol = program.table == Table::Tcp ? Protocol::Tcp : Protocol::Udp;
    std::size_t runs = 0;
    for (const Node& node : program.nodes) {
        for (const std::uint16_t port : {node.firstPort, node.lastPort}) {
            for (const Direction direction : {Direction::Outgoing, Direction::Incoming}) {
                const Connection connection{protocol, direction, port, 0xC612000Bu};
                checkOutcome(connection, interpret(&program, connection), worst);
            }
        }
        if (++runs == 8) break;
    }
    return 0;
}
