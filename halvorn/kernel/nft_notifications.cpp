#include "halvorn/kernel/nft_notifications.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "halvorn/kernel/counts_table.h"
#include "halvorn/kernel/nft_rules.h"
#include "halvorn/kernel/watch_rules.h"

namespace halvorn {

bool isHalvornTable(const std::string& table) {
    return table == kNftTable || table == kWatchTable || table == kCountsTable;
}

// The name of the table a message is about: attribute 1 of each kind of
// nf_tables object (NFTA_TABLE_NAME, NFTA_CHAIN_TABLE, NFTA_RULE_TABLE, ...).
std::string tableOf(const nlmsghdr* header) {
    std::string name;
    mnl_attr_parse(
        header, sizeof(nfgenmsg),
        [](const nlattr* attribute, void* data) -> int {
            if (mnl_attr_get_type(attribute) == 1 &&
                mnl_attr_validate(attribute, MNL_TYPE_NUL_STRING) >= 0)
                *static_cast<std::string*>(data) = mnl_attr_get_str(attribute);
            return MNL_CB_OK;
        },
        &name);
    return name;
}

Generation generationOf(const nlmsghdr* header) {
    Generation generation;
    std::uint32_t pid = 0;
    struct Parsed {
        Generation* generation;
        std::uint32_t* pid;
    } parsed{&generation, &pid};
    mnl_attr_parse(
        header, sizeof(nfgenmsg),
        [](const nlattr* attribute, void* data) -> int {
            auto* p = static_cast<Parsed*>(data);
            switch (mnl_attr_get_type(attribute)) {
                case NFTA_GEN_ID:
                    if (mnl_attr_validate(attribute, MNL_TYPE_U32) >= 0) {
                        p->generation->id = ntohl(mnl_attr_get_u32(attribute));
                        p->generation->hasId = true;
                    }
                    break;
                case NFTA_GEN_PROC_PID:
                    if (mnl_attr_validate(attribute, MNL_TYPE_U32) >= 0)
                        *p->pid = ntohl(mnl_attr_get_u32(attribute));
                    break;
                case NFTA_GEN_PROC_NAME:
                    if (mnl_attr_validate(attribute, MNL_TYPE_NUL_STRING) >= 0)
                        p->generation->process = mnl_attr_get_str(attribute);
                    break;
                default:
                    break;
            }
            return MNL_CB_OK;
        },
        &parsed);
    if (pid != 0) {
        // The name is the process's own; only its printable part is shown.
        std::string name;
        for (const char c : generation.process) name += (c >= 0x20 && c < 0x7f) ? c : '?';
        generation.process =
            (name.empty() ? "a process" : name) + " (pid " + std::to_string(pid) + ")";
    }
    return generation;
}

std::optional<std::uint32_t> askGeneration(mnl_socket* socket) {
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
    request->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETGEN;
    request->nlmsg_flags = NLM_F_REQUEST;
    static std::atomic<std::uint32_t> sequence{1};
    request->nlmsg_seq = sequence++;
    auto* message = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(nfgenmsg)));
    message->nfgen_family = AF_UNSPEC;
    message->version = NFNETLINK_V0;
    message->res_id = 0;
    if (mnl_socket_sendto(socket, request, request->nlmsg_len) < 0) return std::nullopt;
    const int fd = mnl_socket_get_fd(socket);
    for (int tries = 0; tries < 8; ++tries) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 1000) <= 0) return std::nullopt;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::nullopt;
        }
        int left = static_cast<int>(n);
        for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data());
             mnl_nlmsg_ok(header, left); header = mnl_nlmsg_next(header, &left)) {
            if (header->nlmsg_seq != request->nlmsg_seq) continue;
            if (header->nlmsg_type == NLMSG_ERROR) return std::nullopt;
            if ((header->nlmsg_type & 0xff) != NFT_MSG_NEWGEN) continue;
            const Generation generation = generationOf(header);
            if (generation.hasId) return generation.id;
        }
    }
    return std::nullopt;
}

}  // namespace halvorn
