#include "compiler/program_packing.h"

#include <cstring>
#include <optional>

#include "common/le_bytes.h"
#include "compiler/program_allocator.h"
#include "compiler/program_pools.h"

namespace kestrun::compiler {

bool squeezeBlobs(RuleProgram program) {
    if (!program.portable() || !program.layoutFits()) return false;
    const pools::BlobPool pool = pools::blobPool(program);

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
