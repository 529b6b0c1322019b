// How the advice on other firewalls reads a listed rule's words and what its
// matches ask of a packet.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/nft_listing_text.h"

namespace halvorn::listing {
namespace {

using Words = std::vector<std::string>;

// The matches of a listed rule, its verdict (the last word) left out.
Matches matchesOfRule(const std::string& rule) {
    const Words w = ruleWords(rule);
    // An empty list is tested first because size() - 1 on it would wrap around to a huge count. A
    // rule that is nothing but a comment comes down to no words at all, as the next test shows.
    return matchesOf(w, w.empty() ? 0 : w.size() - 1);
}

TEST(NftListingWords, CommentsAndCountersMatchNothing) {
    // The counter goes together with its packets and bytes figures, and the comment with its
    // quoted text, so the verdict is the last word again. matchesOfRule relies on that when it
    // cuts the last word off.
    EXPECT_EQ(ruleWords("tcp dport 80 counter packets 12 bytes 720 accept comment \"web\""),
              (Words{"tcp", "dport", "80", "accept"}));
    EXPECT_EQ(ruleWords("counter accept"), (Words{"accept"}));
    // The quoted text holds spaces, so the whole string has to be dropped and not just the word
    // after comment.
    EXPECT_EQ(ruleWords("comment \"only a note\""), Words{});
    // words only splits on white space, however much of it there is, and leaves the quotes on a
    // name. Whoever compares interface names has to take "lo" with quotes and without them.
    EXPECT_EQ(words("\t\tiifname  \"lo\" accept"), (Words{"iifname", "\"lo\"", "accept"}));
}

TEST(NftListingMatches, PortsAndSetsOfPortsForTheirProtocol) {
    const Matches tcp = matchesOfRule("tcp dport { 80, 443, 8000-8080 } accept");
    ASSERT_TRUE(tcp.understood);
    // Index 0 stands for TCP and index 1 for UDP, here and in protocols. The ports are optional,
    // so their presence is asserted before they are read.
    ASSERT_TRUE(tcp.ports[0].has_value());
    // A single port becomes a range with equal ends, so 80 is {80, 80} beside the true range
    // {8000, 8080}.
    EXPECT_EQ(*tcp.ports[0], (Ranges{{80, 80}, {443, 443}, {8000, 8080}}));
    EXPECT_TRUE(tcp.protocols[0]);
    EXPECT_FALSE(tcp.protocols[1]);
    EXPECT_FALSE(tcp.onlyInterface());

    // th names the port field of whichever transport header the packet has, so the same range has
    // to appear under both protocols.
    const Matches either = matchesOfRule("th dport 53 accept");
    ASSERT_TRUE(either.understood);
    EXPECT_EQ(either.ports[0], (Ranges{{53, 53}}));
    EXPECT_EQ(either.ports[1], (Ranges{{53, 53}}));
}

TEST(NftListingMatches, WhatCannotBeReadAsPortsIsNotUnderstood) {
    // The range runs backwards, the next port is one above 65535, and @web is a named set whose
    // ports the rule's own words do not tell. Each has to clear understood, so that no guess at
    // the ports is used.
    EXPECT_FALSE(matchesOfRule("tcp dport 90-80 accept").understood);
    EXPECT_FALSE(matchesOfRule("tcp dport 65536 accept").understood);
    EXPECT_FALSE(matchesOfRule("tcp dport @web accept").understood);
    // The closing brace is missing: once the verdict is cut off, the words end inside the set.
    EXPECT_FALSE(matchesOfRule("tcp dport { 80, 443 accept").understood);
}

TEST(NftListingMatches, TranslatedConnectionsAndNewOnes) {
    const Matches translated = matchesOfRule("ct status dnat accept");
    EXPECT_TRUE(translated.understood);
    EXPECT_TRUE(translated.translated);
    EXPECT_FALSE(matchesOfRule("ct status snat accept").understood);
    // A rule limited to established and related connections says nothing about new ones, so
    // newOnesToo is false. Once new stands in the list, with or without braces around it, the flag
    // has to be true.
    EXPECT_FALSE(matchesOfRule("ct state established,related accept").newOnesToo);
    EXPECT_TRUE(matchesOfRule("ct state { established, new } accept").newOnesToo);
    EXPECT_TRUE(matchesOfRule("meta nfproto ipv4 accept").understood);
}

TEST(NftListingMatches, OnlyTheLoopbackInterfaceIsUnderstood) {
    const Matches in = matchesOfRule("iifname \"lo\" accept");
    EXPECT_TRUE(in.understood);
    EXPECT_TRUE(in.loopbackIn);
    EXPECT_FALSE(in.loopbackOut);
    EXPECT_TRUE(in.onlyInterface());
    // The outgoing side is written here with oif and no quotes, and still has to give the same
    // answer as the quoted form.
    EXPECT_TRUE(matchesOfRule("oif lo accept").loopbackOut);
    EXPECT_FALSE(matchesOfRule("iifname \"eth0\" accept").understood);
    // The negated match names the loopback too, but means every other interface, so reading only
    // the name would turn its meaning round.
    EXPECT_FALSE(matchesOfRule("iif != \"lo\" accept").understood);
    EXPECT_FALSE(matchesOfRule("ip saddr 198.18.0.1 accept").understood);
}

TEST(NftListingMatches, AProtocolMatchNarrowsTheProtocols) {
    // The rule names no port, yet it must rule out TCP: only index 1 stays true. The set of both
    // protocols below leaves both true.
    const Matches udp = matchesOfRule("meta l4proto udp accept");
    EXPECT_TRUE(udp.understood);
    EXPECT_FALSE(udp.protocols[0]);
    EXPECT_TRUE(udp.protocols[1]);
    const Matches both = matchesOfRule("ip protocol { tcp, udp } accept");
    EXPECT_TRUE(both.protocols[0]);
    EXPECT_TRUE(both.protocols[1]);
}

}  // namespace
}  // namespace halvorn::listing
