// The words of an nft listing (`nft list ruleset`), read as the advice on
// other firewalls (halvorn/kernel/ruleset_advice.h) once read them: the tests'
// own reader of the text, which the reader of the ruleset over netlink
// (halvorn/kernel/ruleset_rules.h) must agree with.
//
// The families as the listing names them, a rule's words without what
// matches nothing (its comment and counters), what the matches before a
// rule's verdict ask of a packet, as far as the advice understands them, and
// the chains of a whole listing walked as the daemon walks those it reads.
// Pure functions of the text they are given; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "halvorn/kernel/ruleset_advice.h"

namespace halvorn {

// The filter chains on the input, forward, output and postrouting hooks of
// a listing (`nft list ruleset`), halvornd's own tables left out.
std::vector<ChainVerdict> readChains(const std::string& listing);

}  // namespace halvorn

namespace halvorn::listing {

using halvorn::kFamilyInet;
using halvorn::kFamilyIpv4;
using halvorn::kFamilyIpv6;

using Ranges = PortRanges;
using Matches = RuleMatches;

// The words of a line, as the spaces part them.
std::vector<std::string> words(const std::string& text);

// A rule without its comment and counters, which match nothing.
std::vector<std::string> ruleWords(std::string rule);

// What the words w[0, end) (the matches before a rule's verdict) ask.
Matches matchesOf(const std::vector<std::string>& w, std::size_t end);

}  // namespace halvorn::listing
