#include "compiler/program_forms.h"

#include <array>
#include <cstring>
#include <optional>

#include "common/le_bytes.h"

namespace kestrun::compiler {

namespace {

bool isType(ActionRecord action, ActionType type) {
    return action.type() == static_cast<std::uint32_t>(type);
}

// Where an action keeps its blob reference, for the two types that have one.
std::optional<std::size_t> blobReferenceOffset(ActionRecord action) {
    if (isType(action, ActionType::BlobData)) return action_layout::kBlobRef4;
    if (isType(action, ActionType::BlobArgument)) return action_layout::kBlobRef11;
    return std::nullopt;
}

// The pool-0 contents and their count; layoutFits keeps both inside the buffer.
struct BlobPool {
    std::uint8_t* contents;
    std::uint64_t contentsAddress;
    std::uint64_t count;
};

BlobPool blobPool(RuleProgram program) {
    const std::uint64_t address = program.contentsAddress(Pool::Blobs);
    return {program.data() + address, address, program.poolCount(Pool::Blobs)};
}

// Linked to portable: the id in the header of the blob whose data begins at
// address. The address must lie between the contents + 9 and the contents +
// count, both included.
std::optional<std::uint32_t> blobIdAt(RuleProgram program, std::uint32_t address) {
    const BlobPool pool = blobPool(program);
    if (address < pool.contentsAddress + blob_layout::kHeaderSize ||
        address > pool.contentsAddress + pool.count) {
        return std::nullopt;
    }
    return le::getU32(program.data() + address - blob_layout::kHeaderSize + blob_layout::kId);
}

// Portable to linked: the data address of the first live blob with that id.
std::optional<std::uint32_t> blobDataOf(RuleProgram program, std::uint32_t id) {
    const BlobPool pool = blobPool(program);
    std::uint64_t offset = 0;
    while (offset + blob_layout::kHeaderSize <= pool.count) {
        const std::uint8_t* blob = pool.contents + offset;
        if (blob[blob_layout::kLive] != 0 && le::getU32(blob + blob_layout::kId) == id) {
            return static_cast<std::uint32_t>(pool.contentsAddress + offset +
                                              blob_layout::kHeaderSize);
        }
        offset += blob_layout::kHeaderSize + le::getU32(blob + blob_layout::kLength);
    }
    return std::nullopt;
}

// A record pool's contents as one run of fixed-size records, for the loops
// that walk a whole pool. layoutFits keeps the run inside the buffer.
struct Records {
    std::uint8_t* first;
    std::uint32_t count;
    std::size_t size;

    std::uint8_t* at(std::uint32_t index) const { return first + size * index; }
};

Records nodesOf(RuleProgram program) {
    return {program.data() + program.contentsAddress(Pool::Nodes), program.poolCount(Pool::Nodes),
            node_layout::kSize};
}

Records actionsOf(RuleProgram program) {
    return {program.data() + program.contentsAddress(Pool::Actions),
            program.poolCount(Pool::Actions), action_layout::kSize};
}

std::optional<std::uint32_t> indexOfId(const Records& records, std::size_t idOffset,
                                       std::uint32_t id) {
    for (std::uint32_t i = 0; i < records.count; ++i) {
        if (le::getU32(records.at(i) + idOffset) == id) return i;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> nodeIndexOf(RuleProgram program, std::uint32_t id) {
    return indexOfId(nodesOf(program), node_layout::kId, id);
}

std::optional<std::uint32_t> actionIndexOf(RuleProgram program, std::uint32_t id) {
    return indexOfId(actionsOf(program), action_layout::kId, id);
}

// One direction of conversion. Each reference is first only checked, then, when
// every one resolves, converted, so a program that fails is left untouched.
struct Conversion {
    std::optional<std::uint32_t> (*target)(RuleProgram, std::uint32_t);
    std::optional<std::uint32_t> (*blob)(RuleProgram, std::uint32_t);
    std::optional<std::uint32_t> (*firstAction)(RuleProgram, std::uint32_t);
};

bool convertReferences(RuleProgram program, const Conversion& conversion, bool apply) {
    const std::uint32_t actions = program.poolCount(Pool::Actions);
    for (std::uint32_t i = 0; i < actions; ++i) {
        const ActionRecord action = *actionAt(program, i);
        if (isType(action, ActionType::Link)) {
            const std::optional<std::uint32_t> target =
                conversion.target(program, action.targetNode());
            if (!target) return false;
            if (apply) action.setTargetNode(*target);
        } else if (std::optional<std::size_t> offset = blobReferenceOffset(action)) {
            const std::uint32_t reference = action.word(*offset);
            if (reference == 0) continue;  // no blob
            const std::optional<std::uint32_t> blob = conversion.blob(program, reference);
            if (!blob) return false;
            if (apply) action.setWord(*offset, *blob);
        }
    }
    const std::uint32_t nodes = program.poolCount(Pool::Nodes);
    for (std::uint32_t i = 0; i < nodes; ++i) {
        const NodeRecord node = *nodeAt(program, i);
        if (node.actionCount() == 0) continue;
        const std::optional<std::uint32_t> first =
            conversion.firstAction(program, node.firstAction());
        if (!first) return false;
        if (apply) node.setFirstAction(*first);
    }
    return true;
}

bool convert(RuleProgram program, const Conversion& conversion) {
    if (!convertReferences(program, conversion, false)) return false;
    convertReferences(program, conversion, true);
    return true;
}

std::optional<std::uint32_t> nodeIdAt(RuleProgram program, std::uint32_t index) {
    std::optional<NodeRecord> node = nodeAt(program, index);
    if (!node) return std::nullopt;
    return node->id();
}

std::optional<std::uint32_t> actionIdAt(RuleProgram program, std::uint32_t index) {
    std::optional<ActionRecord> action = actionAt(program, index);
    if (!action) return std::nullopt;
    return action->id();
}

constexpr Conversion kToIds{nodeIdAt, blobIdAt, actionIdAt};
constexpr Conversion kToPlaces{nodeIndexOf, blobDataOf, actionIndexOf};

// Exchanges two nodes but for their first 8 bytes, the anchors, which belong to
// the position.
void swapNodes(NodeRecord a, NodeRecord b) {
    constexpr std::size_t kKept = node_layout::kReserved08;
    std::array<std::uint8_t, node_layout::kSize - kKept> held;
    std::memcpy(held.data(), a.bytes() + kKept, held.size());
    std::memcpy(a.bytes() + kKept, b.bytes() + kKept, held.size());
    std::memcpy(b.bytes() + kKept, held.data(), held.size());
}

// Selection by orderKey, ascending and signed; of equal keys the first in index
// order is taken.
void sortNodes(RuleProgram program) {
    const Records nodes = nodesOf(program);
    auto keyOf = [&nodes](std::uint32_t i) {
        return le::getI32(nodes.at(i) + node_layout::kOrderKey);
    };
    for (std::uint32_t i = 0; i < nodes.count; ++i) {
        std::uint32_t smallest = i;
        std::int32_t smallestKey = keyOf(i);
        for (std::uint32_t j = i + 1; j < nodes.count; ++j) {
            if (keyOf(j) < smallestKey) {
                smallest = j;
                smallestKey = keyOf(j);
            }
        }
        if (smallest != i) {
            swapNodes(NodeRecord(nodes.at(i), 0), NodeRecord(nodes.at(smallest), 0));
        }
    }
}

}  // namespace

bool toPortable(RuleProgram program, Table table) {
    if (program.portable() || !program.layoutFits()) return false;
    if (!convert(program, kToIds)) return false;
    sortNodes(program);
    program.setPortable(true);
    program.setIdSnapshot(idCounter(table).load());
    return true;
}

bool toLinked(RuleProgram program, Table table) {
    if (!program.portable() || !program.layoutFits()) return false;
    if (!convert(program, kToPlaces)) return false;
    const std::uint32_t nodes = program.poolCount(Pool::Nodes);
    for (std::uint32_t i = 0; i < nodes; ++i) {
        const NodeRecord node = *nodeAt(program, i);
        node.setAnchors(node.address());
        node.setReserved08(0);
    }
    program.setPortable(false);
    idCounter(table).store(program.idSnapshot());
    return true;
}

bool squeezeBlobs(RuleProgram program) {
    if (!program.portable() || !program.layoutFits()) return false;
    const BlobPool pool = blobPool(program);

    // Every live blob must lie inside the count before anything moves.
    for (std::uint64_t offset = 0; offset + blob_layout::kHeaderSize <= pool.count;) {
        const std::uint8_t* blob = pool.contents + offset;
        const std::uint64_t size =
            blob_layout::kHeaderSize + std::uint64_t{le::getU32(blob + blob_layout::kLength)};
        if (blob[blob_layout::kLive] != 0 && offset + size > pool.count) return false;
        offset += size;
    }

    std::uint64_t kept = 0;
    for (std::uint64_t offset = 0; offset + blob_layout::kHeaderSize <= pool.count;) {
        const std::uint8_t* blob = pool.contents + offset;
        const std::uint64_t size =
            blob_layout::kHeaderSize + std::uint64_t{le::getU32(blob + blob_layout::kLength)};
        if (blob[blob_layout::kLive] != 0) {
            if (kept != offset) std::memmove(pool.contents + kept, blob, size);
            kept += size;
        }
        offset += size;
    }
    program.setPoolCapacity(Pool::Blobs, static_cast<std::uint32_t>(kept));
    program.setPoolCount(Pool::Blobs, static_cast<std::uint32_t>(kept));
    return true;
}

bool pack(RuleProgram program) {
    if (!program.portable() || !program.layoutFits()) return false;
    if (!squeezeBlobs(program)) return false;
    for (Pool pool : {Pool::Nodes, Pool::Actions}) {
        program.setPoolCapacity(pool, program.poolCount(pool));
    }

    // The blocks keep their order and close up from unit 0.
    std::uint64_t next = 0;
    for (std::size_t placed = 0; placed < std::size(kPools); ++placed) {
        std::optional<Pool> pick;
        for (Pool pool : kPools) {
            if (program.poolStart(pool) < next) continue;
            if (!pick || program.poolStart(pool) < program.poolStart(*pick)) pick = pool;
        }
        if (!pick) return false;  // cannot happen: layoutFits keeps the blocks apart
        if (program.poolStart(*pick) > next) moveBlock(program, *pick, next);
        next += program.unitsOf(*pick);
    }
    program.setCapacityUnits(static_cast<std::uint32_t>(next));
    program.setUsedUnits(static_cast<std::uint32_t>(next));
    return true;
}

}  // namespace kestrun::compiler
