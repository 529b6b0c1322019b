// Fuzz target: whatever rule set the client compiles, halvornd accepts.
//
// The input is a notification byte (bits 0 to 2: incoming, outgoing,
// reflection; bit 3: incoming rules take connections only from a network
// that holds 198.18.0.7, made from their ids; bit 4: every rule takes them
// only on an interface named after its id) and then rule records, 16 bytes each, as a rule file
// holds them. Both tables are compiled as Apply compiles them, from counters at 0; a rule set too
// large for a table is the client's error and ends the run there. Both program requests are
// composed, and each must be accepted by halvornd's decoder, for its own table, with the nodes and
// actions the client compiled. The first switched-on rule of each table, when its range is not
// empty, must then match its first port, and translate and reflect it as it says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "compiler/program_request.h"
#include "compiler/rule_compiler.h"
#include "compiler/rule_program.h"
#include "compiler/rule_records.h"
#include "halvorn/program/interpreter.h"
#include "halvorn/program/program_decoder.h"
#include "rules/forwarding_rule.h"
#include "rules/rule_set.h"

namespace {

using namespace kestrun;

const rules::ForwardingRule* firstQualifying(const rules::RuleSet& set, compiler::Table table) {
    for (const rules::ForwardingRule& rule : set) {
        if (compiler::qualifiesForTable(rule, table)) return &rule;
    }
    return nullptr;
}

// The options bits 3 and 4 give the rule: the connection checkTable makes
// for the first rule of a table meets them.
rules::RuleOptions optionsFor(const rules::ForwardingRule& rule, std::uint8_t bits) {
    rules::RuleOptions options;
    if ((bits & 8) != 0 && !rule.isOutgoing()) {
        rules::SourceNetwork network;
        network.bytes = {198, 18, 0, 7};
        network.prefixLength = static_cast<std::uint8_t>(8 + rule.ruleId % 25);
        for (unsigned bit = network.prefixLength; bit < 32; ++bit)
            network.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> bit % 8));
        options.sources.push_back(network);
    }
    if ((bits & 16) != 0) options.interfaceName = "eth" + std::to_string(rule.ruleId % 10);
    return options;
}

void checkTable(const rules::RuleSet& set, compiler::RuleProgram program, compiler::Table table) {
    const std::optional<std::vector<std::uint8_t>> request =
        compiler::composeProgramRequest(program, table);
    if (!request) std::abort();  // a compiled program always makes a request
    const halvorn::Result<halvorn::Program> decoded = halvorn::decodeProgramRequest(*request);
    if (!decoded.ok()) std::abort();
    const halvorn::Table expected =
        table == compiler::Table::Tcp ? halvorn::Table::Tcp : halvorn::Table::Udp;
    const halvorn::Program& accepted = decoded.value();
    if (accepted.table != expected) std::abort();
    if (accepted.nodes.size() != program.poolCount(compiler::Pool::Nodes) ||
        accepted.actions.size() != program.poolCount(compiler::Pool::Actions)) {
        std::abort();
    }

    const rules::ForwardingRule* rule = firstQualifying(set, table);
    if (rule == nullptr || rule->firstPort > rule->lastPort) return;
    halvorn::Connection connection{
        table == compiler::Table::Tcp ? halvorn::Protocol::Tcp : halvorn::Protocol::Udp,
        rule->isOutgoing() ? halvorn::Direction::Outgoing : halvorn::Direction::Incoming,
        rule->firstPort, 0xC6120007u};
    const auto position = static_cast<std::size_t>(rule - &*set.begin());
    connection.interfaceName = set.optionsAt(position).interfaceName;
    const halvorn::Outcome outcome = halvorn::interpret(&accepted, connection);
    if (!outcome.matched) std::abort();
    // Its main node comes first, so its translation is the one that fires.
    if (compiler::translates(*rule) && outcome.translatedPort != rule->translateFirstPort) {
        std::abort();
    }
    if (rule->isReflecting() && !outcome.reflected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const compiler::NotificationToggles toggles{(data[0] & 1) != 0, (data[0] & 2) != 0,
                                                (data[0] & 4) != 0};
    rules::RuleSet set;
    for (std::size_t at = 1; at + rules::rule_layout::kSize <= size;
         at += rules::rule_layout::kSize) {
        const rules::ForwardingRule rule =
            rules::decodeRule(std::span<const std::uint8_t, rules::rule_layout::kSize>(
                data + at, rules::rule_layout::kSize));
        if (!set.append(rule, std::nullopt, optionsFor(rule, data[0]))) std::abort();
    }

    static compiler::ProgramSpace tcp, udp;
    compiler::tcpIdCounter.store(0);
    compiler::udpIdCounter.store(0);
    compiler::initProgram(tcp.program);
    compiler::initProgram(udp.program);
    compiler::ReportMap map;
    if (compiler::compileTable1(set, toggles, tcp.program, map)) {
        checkTable(set, tcp.program, compiler::Table::Tcp);
    }
    if (compiler::compileTable2(set, udp.program)) {
        checkTable(set, udp.program, compiler::Table::Udp);
    }
    return 0;
}
