// The objects of a program table in `table inet halvorn` (nft_netlink.h
// names them): its chains, the set p_out_same, and for each kind of
// translation an interval map of fixed targets and a plain map of single
// ports, with their names, the ids a batch knows them by, and how each is
// declared. Everything here is pure and safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "halvorn/kernel/nft_rules.h"

namespace halvorn {

inline constexpr std::uint16_t kNftFamily = 1;     // NFPROTO_INET
inline constexpr std::uint32_t kInetService = 13;  // nft's type of a port

// How a set or map of the program tables is declared.
struct SetShape {
    std::uint32_t flags;
    std::uint32_t dataType;
    std::uint32_t dataLength;
    // The most elements it may hold, 0 for no bound. A bound makes the kernel
    // give a plain map a hash table of that size at once, rather than one it
    // grows as the elements come (in a worker it wakes for each element).
    std::uint32_t size = 0;
};

// The kinds of translation a program table has maps for.
enum class MapKind { OutRedirect, OutDnat, InRedirect };
inline constexpr std::array<MapKind, 3> kMapKinds = {MapKind::OutRedirect, MapKind::OutDnat,
                                                     MapKind::InRedirect};

// A map rule is one nft lists whole and reads back to itself, so none takes
// the NAT's offset mode: shifted ports go one a port into the plain map.
enum class MapForm { Fixed, Port };
inline constexpr std::array<MapForm, 2> kMapForms = {MapForm::Fixed, MapForm::Port};

// "tcp_" or "udp_": what every object of the table's is named after.
std::string tablePrefix(Table table);
// p_output, or p_prerouting for the incoming direction.
std::string chainName(Table table, bool incoming);
std::string sameSetName(Table table);
std::uint32_t sameSetId(Table table);
// p_out_redirect, or p_out_redirect_port for the plain map; and so on.
std::string mapName(Table table, MapKind kind, MapForm form);
std::uint32_t mapSetId(Table table, MapKind kind, MapForm form);

// Whether the kind's rule is in p_prerouting, and whether it redirects
// (rather than dnat, the address kept).
bool incomingKind(MapKind kind);
bool redirectKind(MapKind kind);

SetShape sameSetShape();
SetShape shapeOf(MapForm form);

const KernelMap& kernelMapOf(const KernelTable& table, MapKind kind);
bool formEmpty(const KernelMap& map, MapForm form);
bool formEqual(const KernelMap& a, const KernelMap& b, MapForm form);

// Which sets and maps hold elements, a bit each: the rules follow from that
// alone.
std::uint32_t usedMaps(const KernelTable& table);
bool usesSameSet(std::uint32_t used);
bool usesMap(std::uint32_t used, MapKind kind, MapForm form);

}  // namespace halvorn
