#include "halvorn/kernel/counts_table.h"

#include <arpa/inet.h>

#include <cstring>
#include <map>
#include <tuple>

#include "halvorn/kernel/counts_transaction.h"
#include "halvorn/kernel/nft_netlink.h"

namespace halvorn {

CountsTable::CountsTable(std::unique_ptr<NftNetlink> netlink) : netlink_(std::move(netlink)) {}
CountsTable::~CountsTable() = default;

Status CountsTable::replace() {
    CountsTransaction transaction;
    transaction.replace();
    return netlink_->commit(transaction);
}

Status CountsTable::reset(Table table) {
    CountsTransaction transaction;
    transaction.reset(table);
    return netlink_->commit(transaction);
}

Result<std::vector<PortCount>> CountsTable::read() {
    std::map<std::tuple<Protocol, Direction, std::uint16_t>, PortCount> counts;
    for (const Protocol protocol : {Protocol::Tcp, Protocol::Udp}) {
        for (const Direction direction : {Direction::Outgoing, Direction::Incoming}) {
            for (const bool answered : {false, true}) {
                Result<std::vector<CountedElement>> elements = netlink_->countedElements(
                    kCountsTable, countsSetName(protocol, direction, answered));
                if (!elements.ok()) return elements.status();
                for (const CountedElement& element : elements.value()) {
                    // A port, in network order.
                    if (element.key.size() != 2) continue;
                    std::uint16_t key = 0;
                    std::memcpy(&key, element.key.data(), sizeof key);
                    const std::uint16_t port = ntohs(key);
                    PortCount& c = counts[{protocol, direction, port}];
                    c.protocol = protocol;
                    c.direction = direction;
                    c.port = port;
                    (answered ? c.answered : c.connections) += element.packets;
                }
            }
        }
    }
    std::vector<PortCount> out;
    for (const auto& [key, count] : counts) out.push_back(count);
    return out;
}

Status CountsTable::remove() {
    CountsTransaction transaction;
    transaction.resetTable();
    return netlink_->commit(transaction);
}

}  // namespace halvorn
