// The messages of a ruleset dump, as the kernel sends them, parsed with
// libnftnl into the plain data of nft_ruleset_reader.h.
//
// A RulesetBuilder takes the messages of the reader's dumps, chains first:
// a chain (NFT_MSG_NEWCHAIN) of a table `wanted` asks for; a rule
// (NFT_MSG_NEWRULE) goes at the end of its chain once that chain is in (a
// rule of any other chain is left out); a set (NFT_MSG_NEWSET) of a table
// `wanted` asks for; elements (NFT_MSG_NEWSETELEM) go to their set, which
// is then marked as read. A message of another kind, one that libnftnl
// cannot parse or one of another table adds nothing. The messages come from
// the kernel, but their contents are other programs' rules: nothing in them
// is trusted beyond its parse. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>

#include "halvorn/kernel/nft_ruleset_reader.h"

struct nlmsghdr;

namespace halvorn {

using RulesetWanted = std::function<bool(std::uint8_t family, const std::string& table)>;

class RulesetBuilder {
  public:
    explicit RulesetBuilder(RulesetWanted wanted);

    void add(const nlmsghdr* message);

    const Ruleset& ruleset() const { return ruleset_; }
    Ruleset take() { return std::move(ruleset_); }

  private:
    using Key = std::tuple<std::uint8_t, std::string, std::string>;  // family, table, name

    void addChain(const nlmsghdr* message);
    void addRule(const nlmsghdr* message);
    void addSet(const nlmsghdr* message);
    void addElements(const nlmsghdr* message);

    RulesetWanted wanted_;
    Ruleset ruleset_;
    std::map<Key, std::size_t> chainAt_;
    std::map<Key, std::size_t> setAt_;
};

}  // namespace halvorn
