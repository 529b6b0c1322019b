/*
 * Reduces a program request to a digest that does not depend on the record ids it was compiled
 * with, and reads the digests the driver answers with. digestsOfRules compiles a rule set,
 * composes a request for each table and hands it to requestDigest, which hashes what
 * canonicalRequest returns. decodeProgramDigests builds the same ProgramDigests type from an
 * answer, so the two sides compare with ==. A step that fails gives nothing, not a partial result.
 */
#include "driver/program_digests.h"

#include <algorithm>
#include <map>
#include <vector>

#include "common/le_bytes.h"
#include "compiler/program_request.h"
#include "compiler/rule_program.h"
#include "compiler/rule_records.h"
#include "driver/apply.h"

namespace kestrun::driver {

namespace {

constexpr std::uint32_t kRules1Held = 1u << 0;
constexpr std::uint32_t kRules2Held = 1u << 1;
constexpr std::size_t kRules1Digest = 8;
constexpr std::size_t kRules2Digest = kRules1Digest + kSha256Size;

// The caller must have checked the answer's size, since the copy does not. For a table that is not
// held the digest bytes are not looked at.
std::optional<Sha256Digest> digestAt(std::span<const std::uint8_t> answer, std::size_t at,
                                     bool held) {
    if (!held) return std::nullopt;
    Sha256Digest digest{};
    std::copy_n(answer.begin() + static_cast<std::ptrdiff_t>(at), kSha256Size, digest.begin());
    return digest;
}

// Where a pool's records begin in a request, and how many it holds; nothing
// when the block's header lies outside the request.
struct PoolRecords {
    std::size_t first = 0;
    std::uint32_t count = 0;
};

// Reads the pool's start without a bounds check, so the request must already be known to hold the
// whole program header. Only the block's header is checked here; whether its records fit is left
// to canonicalRequest.
std::optional<PoolRecords> recordsOf(std::span<const std::uint8_t> request, compiler::Pool pool) {
    using namespace compiler::program_layout;
    const std::size_t program = compiler::request_layout::kProgram;
    const std::uint64_t start =
        le::getU32(request.data() + program + kPoolStart + 4 * static_cast<std::size_t>(pool));
    // Pool starts count units of 8 bytes from the end of the program header: a start of 3 is 24
    // bytes past it. The sum is done in 64 bits, so a large 32-bit start cannot wrap back into the
    // request.
    const std::uint64_t block = program + compiler::kProgramHeaderSize + start * 8;
    if (block + kBlockHeaderSize > request.size()) return std::nullopt;
    return PoolRecords{static_cast<std::size_t>(block + kBlockHeaderSize),
                       le::getU32(request.data() + block + kBlockCount)};
}

}  // namespace

std::optional<std::vector<std::uint8_t>> canonicalRequest(std::span<const std::uint8_t> request) {
    const std::size_t program = compiler::request_layout::kProgram;
    if (request.size() < program + compiler::kProgramHeaderSize) return std::nullopt;
    const std::optional<PoolRecords> nodes = recordsOf(request, compiler::Pool::Nodes);
    const std::optional<PoolRecords> actions = recordsOf(request, compiler::Pool::Actions);
    if (!nodes || !actions) return std::nullopt;
    namespace node = compiler::node_layout;
    namespace action = compiler::action_layout;
    const auto nodeAt = [&](std::size_t i) { return nodes->first + node::kSize * i; };
    const auto actionAt = [&](std::size_t i) { return actions->first + action::kSize * i; };
    // nodeAt(count) is the offset just past the last record, so a pool that ends exactly at the
    // request's end passes. The loops below rely on this for their reads and writes.
    if (nodeAt(nodes->count) > request.size() || actionAt(actions->count) > request.size())
        return std::nullopt;

    // In portable form references name ids; their places name the same records.
    std::map<std::uint32_t, std::uint32_t> nodePlace, actionPlace;
    // Places count from 1: nodes with ids 41, 42 and 57 map to 1, 2 and 3. Should an id occur
    // twice, the first record keeps it. Both maps must be complete before the rewriting starts, as
    // nodes refer to actions and link actions back to nodes.
    for (std::uint32_t i = 0; i < nodes->count; ++i)
        nodePlace.emplace(le::getU32(request.data() + nodeAt(i) + node::kId), i + 1);
    for (std::uint32_t i = 0; i < actions->count; ++i)
        actionPlace.emplace(le::getU32(request.data() + actionAt(i) + action::kId), i + 1);
    const auto placeOf = [](const std::map<std::uint32_t, std::uint32_t>& places,
                            std::uint32_t id) -> std::optional<std::uint32_t> {
        const auto found = places.find(id);
        if (found == places.end()) return std::nullopt;
        return found->second;
    };

    std::vector<std::uint8_t> canonical(request.begin(), request.end());
    std::uint8_t* bytes = canonical.data();
    le::putU32(bytes + program + compiler::program_layout::kIdSnapshot, 0);
    for (std::uint32_t i = 0; i < nodes->count; ++i) {
        std::uint8_t* record = bytes + nodeAt(i);
        le::putU32(record + node::kId, i + 1);
        // Without actions there is no reference to resolve, and firstAction keeps its bytes.
        if (le::getU32(record + node::kActionCount) == 0) continue;
        const auto first = placeOf(actionPlace, le::getU32(record + node::kFirstAction));
        // A reference to an id that no record has gives up the whole request; the half-rewritten
        // copy is dropped.
        if (!first) return std::nullopt;
        le::putU32(record + node::kFirstAction, *first);
    }
    for (std::uint32_t i = 0; i < actions->count; ++i) {
        std::uint8_t* record = bytes + actionAt(i);
        le::putU32(record + action::kId, i + 1);
        // Only a link action's target is looked up as a node id; the other types keep their
        // remaining bytes as they are, and these count in the digest.
        if (le::getU32(record + action::kType) !=
            static_cast<std::uint32_t>(compiler::ActionType::Link))
            continue;
        const auto target = placeOf(nodePlace, le::getU32(record + action::kTargetNode));
        if (!target) return std::nullopt;
        le::putU32(record + action::kTargetNode, *target);
    }
    return canonical;
}

std::optional<Sha256Digest> requestDigest(std::span<const std::uint8_t> request) {
    const std::optional<std::vector<std::uint8_t>> canonical = canonicalRequest(request);
    if (!canonical) return std::nullopt;
    return Sha256::of(*canonical);
}

std::optional<ProgramDigests> decodeProgramDigests(std::span<const std::uint8_t> answer) {
    // The exact size is what makes the fixed offsets 8 and 40 good for 32 bytes each.
    if (answer.size() != kDigestsAnswerSize) return std::nullopt;
    const std::uint32_t held = le::getU32(answer.data());
    // A first word of 1 means rules-1 alone and 3 both tables; 4 sets an unknown bit and refuses
    // the answer.
    if ((held & ~(kRules1Held | kRules2Held)) != 0 || le::getU32(answer.data() + 4) != 0)
        return std::nullopt;
    return ProgramDigests{digestAt(answer, kRules1Digest, (held & kRules1Held) != 0),
                          digestAt(answer, kRules2Digest, (held & kRules2Held) != 0)};
}

std::optional<ProgramDigests> digestsOfRules(const rules::RuleSet& rules,
                                             compiler::NotificationToggles toggles) {
    CompiledTables tables;
    if (compileForApply(rules, toggles, tables) != ApplyResult::Applied) return std::nullopt;
    // The TCP program always goes with rules-1 and the UDP one with rules-2; swapping them would
    // make equal rules compare as different. Both digests are set on success, so the result never
    // equals an answer in which a table holds no program.
    const auto rules1 = compiler::composeProgramRequest(tables.tcp.program, compiler::Table::Tcp);
    const auto rules2 = compiler::composeProgramRequest(tables.udp.program, compiler::Table::Udp);
    if (!rules1 || !rules2) return std::nullopt;
    const std::optional<Sha256Digest> digest1 = requestDigest(*rules1);
    const std::optional<Sha256Digest> digest2 = requestDigest(*rules2);
    if (!digest1 || !digest2) return std::nullopt;
    return ProgramDigests{digest1, digest2};
}

}  // namespace kestrun::driver
