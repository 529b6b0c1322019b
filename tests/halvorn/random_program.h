// Random programs for tests that hold two parts of halvornd to each other.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>

#include "halvorn/program/program.h"

namespace halvorn::testing {

// Random programs with everything the interpreter knows: both node kinds and
// the others, overlapping ranges, several translations (the first wins),
// shifts that wrap past 65535, reflections switched on and off, links of
// both flags, reports. Ports stay near both ends of the range so that shifts
// carry connections between nodes.
inline Program randomProgram(std::mt19937& random) {
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const auto somePort = [&]() -> std::uint16_t {
        return static_cast<std::uint16_t>(pick(2) == 0 ? pick(120) : 65535 - pick(120));
    };
    Program program;
    program.table = pick(2) == 0 ? Table::Tcp : Table::Udp;
    const int actionCount = 1 + pick(14);
    for (int i = 0; i < actionCount; ++i) {
        Action a;
        a.index = static_cast<std::uint32_t>(i);
        a.id = static_cast<std::uint32_t>(100 + i);
        static constexpr ActionType kTypes[] = {
            ActionType::None,       ActionType::Link,        ActionType::Link,
            ActionType::LongReport, ActionType::ShortReport, ActionType::Translate,
            ActionType::Translate,  ActionType::Translate,   ActionType::ReflectTcp,
            ActionType::ReflectUdp, ActionType::BlobData};
        a.type = kTypes[pick(static_cast<int>(std::size(kTypes)))];
        a.translateActive = pick(5) != 0;
        a.singlePort = pick(2) == 0;
        a.translatePort =
            a.singlePort ? somePort()
                         : static_cast<std::uint16_t>(pick(3) == 0 ? 65536 - pick(150) : pick(150));
        a.reflect = pick(4) != 0;
        a.linkFlag = pick(3) != 0;
        a.streamId = 1010105;
        program.actions.push_back(a);
    }
    const int nodeCount = 1 + pick(7);
    for (int i = 0; i < nodeCount; ++i) {
        Node n;
        n.index = static_cast<std::uint32_t>(i);
        n.id = static_cast<std::uint32_t>(i + 1);
        static constexpr NodeType kTypes[] = {NodeType::PortRange,  NodeType::PortRange,
                                              NodeType::Reflection, NodeType::Reflection,
                                              NodeType::Report,     NodeType::Empty};
        n.type = kTypes[pick(static_cast<int>(std::size(kTypes)))];
        n.entryNode = pick(5) != 0;
        n.incoming = pick(2) == 0;
        std::uint16_t a = somePort(), b = somePort();
        if (a > b) std::swap(a, b);
        if (pick(2) == 0 && a < 65000)
            b = static_cast<std::uint16_t>(std::min(a + pick(30), 65535));
        n.firstPort = a;
        n.lastPort = b;
        n.firstAction = static_cast<std::uint32_t>(pick(actionCount));
        n.actionCount =
            static_cast<std::uint32_t>(pick(actionCount - static_cast<int>(n.firstAction) + 1));
        program.nodes.push_back(n);
    }
    for (Action& a : program.actions) a.targetNode = static_cast<std::uint32_t>(pick(nodeCount));
    return program;
}

}  // namespace halvorn::testing
