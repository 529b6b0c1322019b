#include "halvorn/kernel/nft_layout.h"

#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>

namespace halvorn {
namespace {

static_assert(kNftFamily == NFPROTO_INET);

const char* kindName(MapKind kind) {
    switch (kind) {
        case MapKind::OutRedirect:
            return "out_redirect";
        case MapKind::OutDnat:
            return "out_dnat";
        case MapKind::InRedirect:
            return "in_redirect";
    }
    return "";
}

// Index 0 is the set p_out_same; then kind by kind, form by form.
std::size_t mapIndex(MapKind kind, MapForm form) {
    return 1 + static_cast<std::size_t>(kind) * kMapForms.size() + static_cast<std::size_t>(form);
}

std::uint32_t setId(Table table, std::size_t index) {
    return (table == Table::Tcp ? 1u : 17u) + static_cast<std::uint32_t>(index);
}

}  // namespace

std::string tablePrefix(Table table) { return std::string(protocolOf(table)) + "_"; }

std::string chainName(Table table, bool incoming) {
    return tablePrefix(table) + (incoming ? "prerouting" : "output");
}

std::string sameSetName(Table table) { return tablePrefix(table) + "out_same"; }

std::uint32_t sameSetId(Table table) { return setId(table, 0); }

std::string mapName(Table table, MapKind kind, MapForm form) {
    std::string name = tablePrefix(table) + kindName(kind);
    if (form == MapForm::Port) name += "_port";
    return name;
}

std::uint32_t mapSetId(Table table, MapKind kind, MapForm form) {
    return setId(table, mapIndex(kind, form));
}

bool incomingKind(MapKind kind) { return kind == MapKind::InRedirect; }

bool redirectKind(MapKind kind) { return kind != MapKind::OutDnat; }

SetShape sameSetShape() { return {NFT_SET_INTERVAL, 0, 0}; }

SetShape shapeOf(MapForm form) {
    if (form == MapForm::Fixed) return {NFT_SET_INTERVAL | NFT_SET_MAP, kInetService, 2};
    return {NFT_SET_MAP, kInetService, 2, 65536};  // a port a key
}

const KernelMap& kernelMapOf(const KernelTable& table, MapKind kind) {
    switch (kind) {
        case MapKind::OutRedirect:
            return table.outRedirect;
        case MapKind::OutDnat:
            return table.outDnat;
        case MapKind::InRedirect:
            break;
    }
    return table.inRedirect;
}

bool formEmpty(const KernelMap& map, MapForm form) {
    return form == MapForm::Fixed ? map.fixed.empty() : map.ports.empty();
}

bool formEqual(const KernelMap& a, const KernelMap& b, MapForm form) {
    return form == MapForm::Fixed ? a.fixed == b.fixed : a.ports == b.ports;
}

std::uint32_t usedMaps(const KernelTable& table) {
    std::uint32_t used = table.outSame.empty() ? 0 : 1;
    for (const MapKind kind : kMapKinds) {
        for (const MapForm form : kMapForms) {
            if (!formEmpty(kernelMapOf(table, kind), form)) used |= 1u << mapIndex(kind, form);
        }
    }
    return used;
}

bool usesSameSet(std::uint32_t used) { return (used & 1u) != 0; }

bool usesMap(std::uint32_t used, MapKind kind, MapForm form) {
    return (used & (1u << mapIndex(kind, form))) != 0;
}

}  // namespace halvorn
