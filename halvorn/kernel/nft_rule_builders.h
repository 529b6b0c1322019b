// The rules halvornd puts in `table inet halvorn`, each built with libnftnl
// and returned to its one owner (nft_objects.h); the transaction writes a
// message from it and frees it. Each builder's comment shows the rule as nft
// lists it. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "halvorn/kernel/nft_layout.h"
#include "halvorn/kernel/nft_objects.h"
#include "halvorn/kernel/nft_rules.h"

namespace halvorn {

// A rule of no expressions yet in `chain` of halvornd's table (or another
// table of the inet family).
NftRule newRule(const std::string& chain, std::string_view table = kNftTable);
// `P dport @p_out_same redirect`
NftRule sameRule(Table table);
// `meta l4proto P [fib daddr type local] ... dport map @M` and its translation.
NftRule mapRule(Table table, MapKind kind, MapForm form);
// `[fib daddr type local] meta nfproto F meta l4proto P th dport A-B
//  ct mark set ct mark | BIT dnat ip(6) to ADDR : PORT (or MIN-MAX in offset mode)`
NftRule forwardRule(Table table, bool incoming, const ForwardElement& element);
// An explicit rule of a program with rule options (nft_option_plan.h):
// `[fib daddr type local] meta nfproto F meta l4proto P [iifname "IF"]
//  [iifname != "IF" ...] [ip saddr NET ...] [ip saddr != NET ...]
//  th dport A-B` (oifname outgoing), then `redirect`, `redirect to :PORT`,
// `dnat to :PORT`, or as forwardRule() does, with kKeepAddressMark set too
// for a rule that keeps the client's address.
NftRule optionRule(Table table, bool incoming, const OptionRule& option);
// `ct mark & BIT == BIT accept` in `forward`, and `... masquerade` in
// `postrouting` (BIT is kForwardMark); while some rule keeps the client's
// address, `ct mark & (BIT | KEEP) == BIT masquerade` (KEEP is kKeepAddressMark).
NftRule acceptMarkedRule(const char* chain);
NftRule masqueradeMarkedRule(const char* chain, bool keepsAddresses = false);
// `meta nfproto ipv4 iifname "IF" accept`; nothing when the name cannot be
// an interface's.
NftRule routedRule(const char* chain, const std::string& interface);
// `meta nfproto F drop`
NftRule dropFamilyRule(const char* chain, std::uint8_t family);
// A redirect (or dnat) in offset mode to the ports 1-2, in `chain`.
NftRule offsetProbeRule(const char* chain, bool redirect);

}  // namespace halvorn
