// The digest of a program request that the digest query (0x2240FC) answers.
//
// The SHA-256 of the request in its canonical form (docs/driver.md,
// "Program digests"): its bytes as they came, but for the record ids, which
// the client's compiler draws from counters that go on from one compile to
// the next and which say nothing of the rules. Those are replaced by the
// records' places: the header's idSnapshot by 0, each node's and action's id
// by its place in its pool plus 1, a node's firstAction (with actionCount not
// 0) by the place of the action it names plus 1, and a link action's
// targetNode by that of its node plus 1. Blob ids are kept as they are.
// A pure function; any thread may call it.
#pragma once

#include <cstdint>
#include <span>

#include "common/sha256.h"
#include "halvorn/program/program.h"

namespace halvorn {

// `program` is what decodeProgramRequest made of `request`.
kestrun::Sha256Digest programDigest(std::span<const std::uint8_t> request, const Program& program);

}  // namespace halvorn
