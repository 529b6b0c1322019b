#include "halvorn/kernel/own_addresses.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/errno_text.h"
#include "halvorn/program/target_refusal.h"

namespace halvorn {
namespace {

bool sendsToAddresses(const Program& program) {
    return std::any_of(program.actions.begin(), program.actions.end(), [](const Action& action) {
        return action.type == ActionType::TranslateAddress;
    });
}

}  // namespace

Result<std::vector<TargetAddress>> readOwnAddresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return Status::IoError(kestrun::withErrno("getifaddrs", errno));
    }
    std::vector<TargetAddress> own;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // Interfaces without an address, and link-layer entries, have none
        // of these families.
        const sockaddr* address = entry->ifa_addr;
        if (address == nullptr) continue;
        TargetAddress item;
        if (address->sa_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
            std::memcpy(item.bytes.data(), &v4->sin_addr, 4);
        } else if (address->sa_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
            item.ipv6 = true;
            std::memcpy(item.bytes.data(), &v6->sin6_addr, 16);
        } else {
            continue;
        }
        own.push_back(item);
    }
    ::freeifaddrs(list);
    return own;
}

std::optional<std::string> ownTargetRefusal(const Program& program,
                                            std::span<const TargetAddress> own) {
    for (const Action& action : program.actions) {
        if (action.type != ActionType::TranslateAddress) continue;
        if (std::find(own.begin(), own.end(), action.target) == own.end()) continue;
        return targetText(action.target) +
               " is an address of this computer: a rule that sends connections to it should "
               "leave the address out, which keeps them here.";
    }
    return std::nullopt;
}

Status checkOwnTargets(const Program& program, const OwnAddressReader& read) {
    // Rules that keep their connections here need no look at the addresses.
    if (!sendsToAddresses(program)) return Status::OK();
    Result<std::vector<TargetAddress>> own = read();
    if (!own.ok()) {
        return Status::IoError(
            "halvornd cannot read this computer's addresses, so it cannot tell whether a rule "
            "sends connections back to it (" +
            own.status().message() + ").");
    }
    if (std::optional<std::string> refusal = ownTargetRefusal(program, own.value()))
        return Status::Refused(std::move(*refusal));
    return Status::OK();
}

}  // namespace halvorn
