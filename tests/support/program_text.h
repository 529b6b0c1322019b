// Test helpers for rule programs: a program over its own dirty buffer, and a
// one-line text for each record, so a test can state a program's shape in the
// words a reader would use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "compiler/program_allocator.h"
#include "compiler/rule_program.h"

namespace kestrun::testing {

// A program over a buffer that starts out dirty: nothing may rely on zeroes.
struct ProgramStorage {
    // Runs after both members below are built, so the program is set up inside a buffer that
    // already exists and is filled.
    ProgramStorage() { compiler::initProgram(program); }
    // The program views bytes; copying would leave the copy viewing the original.
    ProgramStorage(const ProgramStorage&) = delete;
    // Declaring the copy operations also keeps the compiler from supplying moves, so a storage
    // stays where it was built.
    ProgramStorage& operator=(const ProgramStorage&) = delete;

    // Must stay declared before the program: members are built in this order, and the program
    // takes this vector's data pointer. Resizing the vector later could move the bytes away from
    // under the program.
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(compiler::kProgramBufferSize, 0xCD);
    compiler::RuleProgram program{
        compiler::ProgramBuffer(bytes.data(), compiler::kProgramBufferSize)};
};

// "range 8080-8080 in, order 0/2147483647, actions 9+3" and the like. Linked
// form: action runs are indices.
inline std::string nodeText(compiler::NodeRecord node) {
    std::string text;
    // Works on the raw type number, so a record with an unknown type still gets a text, "type 9"
    // for instance, and a failed comparison shows what was there.
    switch (static_cast<compiler::NodeType>(node.type())) {
        case compiler::NodeType::Empty:
            text = "empty";
            break;
        case compiler::NodeType::Report:
            text = "report";
            break;
        case compiler::NodeType::PortRangeMatch:
            text = "range";
            break;
        case compiler::NodeType::ReflectionMatch:
            text = "reflection";
            break;
        default:
            text = "type " + std::to_string(node.type());
    }
    // Ports and direction appear for raw types 2 and 3 only; other records go straight on to their
    // order, as in "empty, order 0/0".
    if (node.type() == 2 || node.type() == 3) {
        text += " " + std::to_string(node.firstPort()) + "-" + std::to_string(node.lastPort()) +
                (node.incoming() ? " in" : " out");
    }
    text += ", order " + std::to_string(node.orderKey()) + "/" + std::to_string(node.orderBound());
    // A node without actions leaves the part out, so its first action index does not show in the
    // text even if it is set.
    if (node.actionCount() != 0) {
        text += ", actions " + std::to_string(node.firstAction()) + "+" +
                std::to_string(node.actionCount());
    }
    return text;
}

// Prints only the fields that belong to the action's type; a difference in another field of the
// record does not show in a comparison of texts.
inline std::string actionText(compiler::ActionRecord action) {
    using compiler::ActionType;
    switch (static_cast<ActionType>(action.type())) {
        case ActionType::None:
            return "none";
        case ActionType::Link:
            // The target is printed as the bare number the record holds, so a link to 4 with its
            // flag set reads "link 4 report".
            return "link " + std::to_string(action.targetNode()) +
                   (action.linkFlag() ? " report" : "");
        case ActionType::LongReport:
            return "long report " + std::to_string(action.streamId());
        case ActionType::ShortReport:
            return "short report " + std::to_string(action.streamId());
        case ActionType::Translate:
            // The flag chooses the word and the number is printed as stored: 9090 reads "translate
            // to 9090" with it and "translate by 9090" without.
            return std::string("translate ") + (action.translateSinglePort() ? "to " : "by ") +
                   std::to_string(action.translatePort());
        case ActionType::TranslateAddress:
            return std::string("translate ") + (action.translateSinglePort() ? "to " : "by ") +
                   std::to_string(action.translatePort()) + " at family " +
                   std::to_string(action.targetFamily());
        case ActionType::ReflectTcp:
            return action.reflect() ? "reflect tcp" : "reflect tcp off";
        case ActionType::ReflectUdp:
            return action.reflect() ? "reflect udp" : "reflect udp off";
        default:
            return "type " + std::to_string(action.type());
    }
}

// Lists the nodes in pool order, so the text at position i describes node i. The index stays below
// the pool's count, which is why the lookup is dereferenced unchecked.
inline std::vector<std::string> nodeTexts(compiler::RuleProgram program) {
    std::vector<std::string> texts;
    for (std::uint32_t i = 0; i < program.poolCount(compiler::Pool::Nodes); ++i) {
        texts.push_back(nodeText(*compiler::nodeAt(program, i)));
    }
    return texts;
}

// Text i is action i, so a node text ending in "actions 9+3" refers to entries 9, 10 and 11 of
// this list.
inline std::vector<std::string> actionTexts(compiler::RuleProgram program) {
    std::vector<std::string> texts;
    for (std::uint32_t i = 0; i < program.poolCount(compiler::Pool::Actions); ++i) {
        texts.push_back(actionText(*compiler::actionAt(program, i)));
    }
    return texts;
}

// Reserves a slot, growing the pool by one record when it is full.
inline compiler::NodeRecord addNode(compiler::RuleProgram program,
                                    compiler::Table table = compiler::Table::Tcp) {
    // The pool grows only when this first attempt finds no slot, so a test that adds few nodes
    // leaves the pool's size alone.
    if (auto node = compiler::reserveNode(program, table)) return *node;
    // The size passed follows the count of the whole node pool, not of one table: with 3 nodes it
    // is 3 * 88 + 96 = 360.
    compiler::growPool(program, compiler::Pool::Nodes,
                       program.poolCount(compiler::Pool::Nodes) * 88 + 96);
    // If there is still no slot after growing, value() throws, and the test stops here instead of
    // writing to a record it does not have.
    return compiler::reserveNode(program, table).value();
}

// Works as addNode does, on the action pool and with its own sizes: with 2 actions the size passed
// is 2 * 56 + 64 = 176.
inline compiler::ActionRecord addAction(compiler::RuleProgram program,
                                        compiler::Table table = compiler::Table::Tcp) {
    if (auto action = compiler::reserveAction(program, table)) return *action;
    compiler::growPool(program, compiler::Pool::Actions,
                       program.poolCount(compiler::Pool::Actions) * 56 + 64);
    return compiler::reserveAction(program, table).value();
}

// Position in the result is the pool index and the value is the id stored in that record, so a
// test can tell the two apart and see which record sits where.
inline std::vector<std::uint32_t> nodeIds(compiler::RuleProgram program) {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t i = 0; i < program.poolCount(compiler::Pool::Nodes); ++i) {
        ids.push_back(compiler::nodeAt(program, i)->id());
    }
    return ids;
}

// The same for the action pool, again in index order, so it lines up entry by entry with
// actionTexts.
inline std::vector<std::uint32_t> actionIds(compiler::RuleProgram program) {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t i = 0; i < program.poolCount(compiler::Pool::Actions); ++i) {
        ids.push_back(compiler::actionAt(program, i)->id());
    }
    return ids;
}

}  // namespace kestrun::testing
