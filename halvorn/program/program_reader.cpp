// ProgramReader's order of steps, and the first two: the program header
// (portable form, usedUnits against the size, a packed program's capacity)
// and the three pool blocks (inside usedUnits, count against capacity, no
// overlap and no gap).
#include "halvorn/program/program_reader.h"

#include <cstdio>

#include "halvorn/program/connection_work.h"

namespace halvorn::decoding {
namespace {

constexpr std::array<const char*, layout::kPoolCount> kPoolNames = {"blob pool", "node pool",
                                                                    "action pool"};
// Bytes per counted element of each pool.
constexpr std::array<std::uint64_t, layout::kPoolCount> kElementSize = {1, layout::node::kSize,
                                                                        layout::action::kSize};

}  // namespace

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
    return text;
}

Result<Program> ProgramReader::run() {
    // Each step only once the ones before it passed.
    Status checked = header();
    if (checked.ok()) checked = blocks();
    if (checked.ok()) checked = nodes();
    if (checked.ok()) checked = actions();
    if (checked.ok()) checked = blobs();
    if (checked.ok()) checked = references();
    if (!checked.ok()) return checked;
    Program program;
    program.table = table_;
    program.nodes = std::move(nodes_);
    program.actions = std::move(actions_);
    program.blobCount = static_cast<std::uint32_t>(blobIds_.size());
    // Last, on a program whose every reference is resolved.
    const std::uint64_t steps = worstConnectionSteps(program);
    if (steps > kMaxConnectionSteps) {
        return fail("one connection can run " + num(steps) + " actions, over the bound of " +
                    num(kMaxConnectionSteps));
    }
    if (Status valid = targets(); !valid.ok()) return valid;
    if (Status valid = matches(); !valid.ok()) return valid;
    return program;
}

Status ProgramReader::header() {
    const std::uint64_t units = (bytes_.size() - layout::header::kSize) / layout::kUnitSize;
    const std::uint8_t portable = u8(layout::header::kPortable);
    if (portable != 1) {
        return fail("program is not in portable form (portable byte " + num(portable) + ")");
    }
    used_ = u32(layout::header::kUsedUnits);
    const std::uint32_t capacity = u32(layout::header::kCapacityUnits);
    if (used_ != units) {
        return fail("usedUnits " + num(used_) + " does not match the program size of " +
                    num(bytes_.size()) + " bytes (" + num(units) + " units)");
    }
    if (capacity != used_) {
        return fail("capacityUnits " + num(capacity) + " differs from usedUnits " + num(used_) +
                    " in a packed program");
    }
    if (used_ > layout::kMaxUnits) {
        return fail("usedUnits " + num(used_) + " is over " + num(layout::kMaxUnits));
    }
    return Status::OK();
}

Status ProgramReader::blocks() {
    std::uint64_t total = 0;
    for (std::size_t p = 0; p < layout::kPoolCount; ++p) {
        Block& b = blocks_[p];
        b.start = u32(layout::header::kPoolStart + 4 * p);
        if (b.start >= used_) {
            return fail(std::string(kPoolNames[p]) + " starts at unit " + num(b.start) +
                        ", not below usedUnits " + num(used_));
        }
        // The block header is the first unit of the block, so it lies inside.
        const std::size_t at = layout::header::kSize + layout::kUnitSize * b.start;
        b.capacity = u32(at + layout::block::kCapacity);
        b.count = u32(at + layout::block::kCount);
        b.units = (b.capacity * kElementSize[p] + 15) / layout::kUnitSize;
        if (b.start + b.units > used_) {
            return fail(std::string(kPoolNames[p]) + " block at unit " + num(b.start) + " takes " +
                        num(b.units) + " units, past usedUnits " + num(used_));
        }
        if (b.count > b.capacity) {
            return fail(std::string(kPoolNames[p]) + " count " + num(b.count) +
                        " is over its capacity " + num(b.capacity));
        }
        if (b.count != b.capacity) {
            return fail(std::string(kPoolNames[p]) + " count " + num(b.count) +
                        " differs from its capacity " + num(b.capacity) + " in a packed program");
        }
        total += b.units;
    }
    for (std::size_t p = 0; p < layout::kPoolCount; ++p) {
        for (std::size_t q = p + 1; q < layout::kPoolCount; ++q) {
            const Block& a = blocks_[p];
            const Block& b = blocks_[q];
            if (a.start == b.start ||
                (a.start < b.start + b.units && b.start < a.start + a.units)) {
                return fail(std::string(kPoolNames[p]) + " and " + kPoolNames[q] +
                            " blocks overlap");
            }
        }
    }
    // Inside usedUnits and disjoint: they tile units 0..usedUnits-1 exactly
    // when their sizes add up to usedUnits.
    if (total != used_) {
        return fail("pool blocks take " + num(total) + " of " + num(used_) +
                    " units; a packed program has no gaps");
    }
    return Status::OK();
}

}  // namespace halvorn::decoding
