// The reader of one program, already cut out of its request (the prefix is
// checked in program_decoder.cpp), and the words its refusals are made of.
// Internal to the decoder: only program_decoder.cpp and the reader's own
// files include it.
//
// A ProgramReader is used once, on one thread, for one run(); it reads only
// the bytes it was given, which its caller keeps alive for the run. Its steps
// are defined by concern: the program's header, its pool blocks and the order
// of the steps in program_reader.cpp, the node, action and blob records in
// program_records.cpp, the references between them, the work bound and the
// target checks in program_references.cpp, the match checks in
// program_matches.cpp. Each step relies only on what the
// steps before it checked, so every read stays inside the program.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/le_bytes.h"
#include "halvorn/program/program.h"
#include "halvorn/program/program_layout.h"
#include "halvorn/program/status.h"

namespace halvorn::decoding {

// "0x1F": a number as the refusals show a word of the layout.
std::string hex(std::uint32_t value);
// "31": a number as the refusals show a count or an offset.
inline std::string num(std::uint64_t value) { return std::to_string(value); }

// A pool block as the program header places it and its own header sizes it.
struct Block {
    std::uint32_t start = 0;  // first unit
    std::uint64_t units = 0;
    std::uint32_t capacity = 0;
    std::uint32_t count = 0;
    // Byte offset of the contents within the program.
    std::size_t contents() const {
        return layout::header::kSize + layout::kUnitSize * std::size_t{start} +
               layout::block::kHeaderSize;
    }
};

// Decodes one program, already cut out of its request and known to be
// 32 + 8 * usedUnits bytes: the whole program, every reference checked and
// resolved, or why it is refused (Corruption).
class ProgramReader {
  public:
    ProgramReader(Table table, std::span<const std::uint8_t> program)
        : table_(table), bytes_(program) {}

    Result<Program> run();

  private:
    static Status fail(std::string reason) { return Status::Corruption(std::move(reason)); }

    std::uint32_t u32(std::size_t at) const { return kestrun::le::getU32(bytes_.data() + at); }
    std::uint16_t u16(std::size_t at) const { return kestrun::le::getU16(bytes_.data() + at); }
    std::uint8_t u8(std::size_t at) const { return kestrun::le::getU8(bytes_.data() + at); }

    // program_reader.cpp: the program header and the pool blocks.
    Status header();
    Status blocks();
    // program_records.cpp: the records of each pool.
    Status nodes();
    Status actions();
    void decodeTranslate(std::size_t at, Action& a) const;
    Status blobs();
    // program_references.cpp: the ids resolved to indices, then check 16.
    Status references();
    Status targets() const;
    // program_matches.cpp: check 17, the source and interface matches.
    Status matches() const;

    Table table_;
    std::span<const std::uint8_t> bytes_;
    std::uint32_t used_ = 0;
    std::array<Block, layout::kPoolCount> blocks_{};
    std::vector<Node> nodes_;
    std::vector<Action> actions_;
    std::unordered_map<std::uint32_t, std::uint32_t> nodeIndex_;    // id -> index
    std::unordered_map<std::uint32_t, std::uint32_t> actionIndex_;  // id -> index
    std::unordered_set<std::uint32_t> blobIds_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> blobRefs_;  // action index, blob id
    std::vector<std::uint32_t> targetActions_;  // indices of the type-23 actions
    std::vector<std::uint32_t> matchActions_;   // indices of the type-24 and 25 actions
};

}  // namespace halvorn::decoding
