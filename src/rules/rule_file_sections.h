// The parts of the rule-file reader and writer (rule_file.h) that more than one
// of its sources use: rule_file.cpp reads the header, the records and the
// address section, rule_file_options.cpp the options section of version 10.
// Internal to the rule file: nothing else includes this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rules/rule_file.h"

namespace kestrun::rules::rule_file_detail {

// Reads until out is full or the source ends; nothing when a read fails.
std::optional<std::size_t> readUpTo(ByteSource& source, std::span<std::uint8_t> out);

// The position an entry of the address or options section names, when it
// names a rule of the file by its place (u32 at offset 0) and its id (u32 at
// offset 4), after the rule of the entry before (previous).
std::optional<std::size_t> checkedPosition(const std::uint8_t* entry, const RuleSet& rules,
                                           std::optional<std::size_t> previous);

// Version 10's options section, one entry per rule whose options are not
// empty, appended to bytes.
void appendOptionsSection(const RuleSet& rules, std::vector<std::uint8_t>& bytes);

// Reads the options section into result, whose records are read: Ok once its
// last entry is read (what follows is the caller's to check), NotARuleFile
// for any fault in it, ReadFailed when a read fails.
LoadResult readOptionsSection(ByteSource& source, LoadedRules& result);

}  // namespace kestrun::rules::rule_file_detail
