// ProgramReader's check 17, after every other one: each source match (type
// 24) names one network in its canonical form, no more than 64 of them stand
// in a row, each interface match (type 25) names an interface the kernel
// could have, and each taken check (type 26) asks 1 or 2. Every byte of their
// payloads that carries nothing is 0.
#include <algorithm>
#include <optional>
#include <string_view>

#include "halvorn/program/program_reader.h"

namespace halvorn::decoding {
namespace {

namespace a = layout::action;

// The same six characters std::isspace accepts in the "C" locale, but whatever locale is set, and
// for a char of either sign.
bool whiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The first byte from `from` to the end of the payload, outside [keepFrom,
// keepTo), that is not 0.
std::optional<std::size_t> strayByte(std::span<const std::uint8_t> action, std::size_t from,
                                     std::size_t keepFrom, std::size_t keepTo) {
    // When keepFrom and keepTo are both 0 the kept range is empty, so every byte from `from` on
    // has to be 0. The interface and taken checks call it that way.
    for (std::size_t at = from; at < a::kSize; ++at) {
        if ((at < keepFrom || at >= keepTo) && action[at] != 0) return at;
    }
    return std::nullopt;
}

std::string strayText(std::span<const std::uint8_t> action, std::size_t at, std::string what) {
    return "has byte " + hex(static_cast<std::uint32_t>(at)) + " set to " + num(action[at]) +
           " outside its " + std::move(what);
}

std::optional<std::string> sourceFault(std::span<const std::uint8_t> action) {
    const std::uint8_t family = action[a::kSourceFamily];
    if (family != a::kFamilyIpv4 && family != a::kFamilyIpv6) {
        return "has source family " + num(family) + ", not 4 or 6";
    }
    // The family is checked first because the address length, and with it which bytes must be 0,
    // follows from it.
    const std::size_t length = family == a::kFamilyIpv4 ? 4 : a::kTargetAddressSize;
    const std::string what = "IPv" + num(family) + " source";
    if (const auto at = strayByte(action, a::kSourcePrefix + 1, a::kSourceAddress,
                                  a::kSourceAddress + length)) {
        return strayText(action, *at, what);
    }
    const std::size_t prefix = action[a::kSourcePrefix];
    // Without this test an overlong prefix would pass: the bit loop below would start beyond its
    // end and look at nothing.
    if (prefix > 8 * length) {
        return "has source prefix " + num(prefix) + ", over " + num(8 * length) + " for IPv" +
               num(family);
    }
    for (std::size_t bit = prefix; bit < 8 * length; ++bit) {
        const std::uint8_t byte = action[a::kSourceAddress + bit / 8];
        if ((byte >> (7 - bit % 8) & 1) != 0) {
            return "has a bit set past its prefix of " + num(prefix) + " in its " + what;
        }
    }
    return std::nullopt;
}

std::optional<std::string> interfaceFault(std::span<const std::uint8_t> action) {
    const std::size_t length = action[a::kInterfaceLength];
    // This reads the raw length byte. actions() stored a clamped copy, so a length that is too
    // large shows only here, and the reads below rely on the bound.
    if (length < 1 || length > a::kInterfaceNameSize) {
        return "has interface name length " + num(length) + ", not 1 to 15";
    }
    if (const auto at = strayByte(action, a::kInterfaceName + length, 0, 0)) {
        return strayText(action, *at, "interface name");
    }
    const std::string_view name(reinterpret_cast<const char*>(action.data() + a::kInterfaceName),
                                length);
    // The dots are refused only as whole names, so "a.b" passes. The test for 0 catches one inside
    // the stated length, which strayByte did not look at.
    const bool bad =
        name == "." || name == ".." || std::any_of(name.begin(), name.end(), [](char c) {
            return c == '/' || c == ':' || c == 0 || whiteSpace(c);
        });
    if (bad) return "names no interface: '.', '..', '/', ':', white space and 0 are not in one";
    return std::nullopt;
}

std::optional<std::string> takenFault(std::span<const std::uint8_t> action) {
    const std::uint8_t by = action[a::kTakenBy];
    // actions() stores every value but 2 as Translation, so a 0 or a 7 can be told from a 1 only
    // in the raw byte.
    if (by != 1 && by != 2) return "asks for taking " + num(by) + ", not 1 or 2";
    if (const auto at = strayByte(action, a::kTakenBy + 1, 0, 0)) {
        return strayText(action, *at, "taken check");
    }
    return std::nullopt;
}

}  // namespace

Status ProgramReader::matches() const {
    const Block& b = blocks_[layout::kActionPool];
    for (const std::uint32_t i : matchActions_) {
        const std::size_t at = b.contents() + a::kSize * std::size_t{i};
        const auto bytes = bytes_.subspan(at, a::kSize);
        const auto type = static_cast<ActionType>(u32(at + a::kType));
        // The last branch takes whatever is left, which is right only while actions() puts no
        // types but these three into matchActions_.
        const auto fault = type == ActionType::SourceMatch      ? sourceFault(bytes)
                           : type == ActionType::InterfaceMatch ? interfaceFault(bytes)
                                                                : takenFault(bytes);
        if (fault) return fail("action " + num(i) + " " + *fault);
    }
    // Every run's source matches in a row stand in a row of the pool.
    std::size_t row = 0;
    // The walk follows the pool and ignores where nodes begin, so neighbouring runs can add up: 40
    // source matches ending one run and 30 opening the next are refused at the 65th.
    for (std::uint32_t i = 0; i < b.count; ++i) {
        const std::size_t at = b.contents() + a::kSize * std::size_t{i};
        const bool source =
            u32(at + a::kType) == static_cast<std::uint32_t>(ActionType::SourceMatch);
        row = source ? row + 1 : 0;
        if (row > a::kMaxSourceRun) {
            return fail("action " + num(i) + " is source match " + num(row) + " in a row, over 64");
        }
    }
    return Status::OK();
}

}  // namespace halvorn::decoding
