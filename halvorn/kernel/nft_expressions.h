// The nf_tables expressions halvornd's rules are made of, each built with
// libnftnl and returned to its one owner (nft_objects.h). `addExpr` hands an
// expression to a rule, which frees it with itself. Every register an
// expression reads or writes is named here. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "halvorn/kernel/nft_objects.h"

namespace halvorn {

// The registers (NFT_REG_1..3): loads and compares use the first; a map's
// lookup writes its data (a port) to the first too, and a range's last port
// goes in the one after it.
inline constexpr std::uint32_t kRegister1 = 1;
inline constexpr std::uint32_t kRegister2 = 2;
inline constexpr std::uint32_t kRegister3 = 3;
inline constexpr std::uint32_t kDataRegister = kRegister1;
// The 4-byte registers the parts of a concatenated key go in (NFT_REG32_00
// ...): the first part in register 1, each further one in the next 4 bytes,
// named as a 16-byte register where it starts one (as nft names them).
inline constexpr std::uint32_t kRegister32 = 8;

// The rule takes the expression over.
void addExpr(nftnl_rule* rule, NftExpr expr);

// An expression of no attributes: "masq", or "redir" to the same port.
NftExpr bareExpr(const char* name);
// meta l4proto, or another meta key of one byte or more, into register 1.
NftExpr metaL4proto();
NftExpr metaByte(std::uint32_t key);
// register 1 == data
NftExpr equals(const void* data, std::uint32_t length);
// register 1 OP data (NFT_CMP_NEQ, NFT_CMP_GTE, ...).
NftExpr compare(std::uint32_t op, const void* data, std::uint32_t length);
// `length` bytes at `offset` of a header (NFT_PAYLOAD_NETWORK_HEADER, ...) into `reg`.
NftExpr payload(std::uint32_t base, std::uint32_t offset, std::uint32_t length, std::uint32_t reg);
// th dport into register 1.
NftExpr destinationPort();
// register 1 in the set (or map, its data into the data register).
NftExpr lookup(const std::string& set, std::uint32_t id, bool map);
// register 1 not in the set.
NftExpr notInSet(const std::string& set, std::uint32_t id);
// The key in register 1 added to the set (NFT_DYNSET_OP_ADD), or added or
// its timeout and expressions updated (NFT_DYNSET_OP_UPDATE).
NftExpr dynset(std::uint32_t op, const std::string& set, std::uint32_t id);
// The packet logged to the netlink log group, with the prefix (none when empty).
NftExpr logToGroup(std::uint16_t group, const std::string& prefix);
// A counter of packets and bytes (on each element of a set that declares it).
NftExpr counter();
// fib daddr type into register 1.
NftExpr destinationIsLocal();
// redirect (or dnat, the address kept) to the port in the data register, or
// in offset mode to the range from that port to the one in the next register.
NftExpr translation(bool redirect, bool range);
// register 1 within [first, last] (ports in host order).
NftExpr portRange(std::uint16_t first, std::uint16_t last);
// ct mark into register 1, and back.
NftExpr loadMark();
NftExpr storeMark();
// Another ct key (NFT_CT_STATE, ...) into register 1; `original`: the
// original direction's (ct original proto-dst) into `reg`.
NftExpr ctKey(std::uint32_t key);
NftExpr ctOriginal(std::uint32_t key, std::uint32_t reg);
// reg1 := (reg1 & mask) ^ xor, on the 4 bytes of a mark.
NftExpr bitwise(std::uint32_t mask, std::uint32_t exclusive);
// reg1 := reg1 & mask, on `length` bytes (an address and its prefix's mask).
NftExpr maskBytes(const void* mask, std::uint32_t length);
NftExpr immediate(std::uint32_t reg, const void* data, std::uint32_t length);
NftExpr verdict(std::uint32_t code);
// dnat of `family` to the address in register 1 and the port in register 2,
// or in offset mode the range from it to the port in register 3.
NftExpr addressTranslation(std::uint8_t family, bool offset);

}  // namespace halvorn
