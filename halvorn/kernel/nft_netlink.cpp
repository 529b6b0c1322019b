#include "halvorn/kernel/nft_netlink.h"

#include <errno.h>
#include <libmnl/libmnl.h>
#include <libnftnl/batch.h>
#include <libnftnl/chain.h>
#include <libnftnl/common.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <span>
#include <vector>

#include "common/errno_text.h"
#include "halvorn/kernel/nft_answers.h"
#include "halvorn/kernel/nft_monitor.h"
#include "halvorn/kernel/nft_ruleset_dump.h"

namespace halvorn {
namespace {

// How long the answers to a sent batch may keep the daemon waiting.
constexpr int kAnswerWaitMs = 2000;

}  // namespace

Result<std::unique_ptr<NftNetlink>> NftNetlink::open() {
    Result<mnl_socket*> opened = openNetfilterSocket();
    if (!opened.ok()) return opened.status();
    mnl_socket* socket = opened.value();
    // Error answers carry only the header of the message they answer.
    int one = 1;
    if (mnl_socket_setsockopt(socket, NETLINK_CAP_ACK, &one, sizeof one) < 0) {
        const int error = errno;
        mnl_socket_close(socket);
        return Status::Refused(kestrun::withErrno("cannot set up a netfilter socket", error));
    }
    return std::unique_ptr<NftNetlink>(new NftNetlink(socket));
}

NftNetlink::NftNetlink(mnl_socket* socket)
    : socket_(socket), portId_(mnl_socket_get_portid(socket)) {}

NftNetlink::~NftNetlink() { mnl_socket_close(socket_); }

Status NftNetlink::commit(NftBatchWriter& transaction) {
    if (transaction.messages_ == 0) return Status::OK();
    if (Status sent = send(transaction); !sent.ok()) return sent;
    BatchAnswers answers(portId_, transaction.begin_, transaction.messages_);
    return readAnswers(answers);
}

Status NftNetlink::send(NftBatchWriter& transaction) {
    transaction.end();
    nftnl_batch* batch = transaction.batch_.get();
    std::vector<iovec> pages(static_cast<std::size_t>(nftnl_batch_iovec_len(batch)));
    nftnl_batch_iovec(batch, pages.data(), static_cast<std::uint32_t>(pages.size()));
    std::size_t length = 0;
    for (const iovec& page : pages) length += page.iov_len;
    // The whole batch goes in one send; the socket's buffer must hold it, and
    // the answers (one short one a message) must fit in the other.
    const int fd = mnl_socket_get_fd(socket_);
    const int sendBuffer = static_cast<int>(length + 4096);
    const int receiveBuffer =
        static_cast<int>(std::max<std::size_t>(transaction.messages_ * 64, 256 * 1024));
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sendBuffer, sizeof sendBuffer) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof receiveBuffer) < 0)
        return Status::Refused(kestrun::withErrno("cannot size the nft socket's buffers", errno));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    msghdr message{};
    message.msg_name = &kernel;
    message.msg_namelen = sizeof kernel;
    message.msg_iov = pages.data();
    message.msg_iovlen = pages.size();
    if (sendmsg(fd, &message, 0) < 0)
        return Status::Refused(kestrun::withErrno("the kernel refused the nft batch", errno));
    return Status::OK();
}

Status NftNetlink::readAnswers(BatchAnswers& answers) {
    const int fd = mnl_socket_get_fd(socket_);
    std::vector<std::byte> buffer(MNL_SOCKET_BUFFER_SIZE * 4);
    int failure = 0;
    while (!answers.complete()) {
        ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // All answers come before the send returns; once an error is in,
            // the kernel may leave the rest unanswered.
            if (answers.firstError() != 0) break;
            pollfd wait{fd, POLLIN, 0};
            if (poll(&wait, 1, kAnswerWaitMs) <= 0) break;
            continue;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        answers.read(std::span(buffer.data(), static_cast<std::size_t>(n)));
    }
    const int firstError = answers.firstError() != 0 ? answers.firstError() : failure;
    if (firstError != 0)
        return Status::Refused(
            kestrun::withErrno("the kernel refused the nft transaction", firstError));
    if (!answers.complete())
        return Status::Refused("the kernel did not answer the nft transaction");
    return Status::OK();
}

std::optional<std::uint32_t> NftNetlink::generation() { return askGeneration(socket_); }

bool ForwardFilter::filters(bool ipv6) const {
    if (family != NFPROTO_INET && family != (ipv6 ? NFPROTO_IPV6 : NFPROTO_IPV4)) return false;
    return policyDrop || rules > 0;
}

std::string ForwardFilter::describe() const {
    const char* name = family == NFPROTO_IPV4 ? "ip" : family == NFPROTO_IPV6 ? "ip6" : "inet";
    std::string text = std::string("table ") + name + " " + table + ", chain " + chain;
    if (policyDrop) return text + " (policy drop)";
    return text + " (" + std::to_string(rules) + (rules == 1 ? " rule)" : " rules)");
}

namespace {

// Sends a dump request and hands each of its answers to `each`, every wait
// bounded (readDump, nft_ruleset_dump.h).
Status dump(mnl_socket* socket, const nlmsghdr* request, const DumpEach& each) {
    if (mnl_socket_sendto(socket, request, request->nlmsg_len) < 0)
        return Status::Refused(kestrun::withErrno("cannot ask the kernel", errno));
    DumpAnswers answers(mnl_socket_get_portid(socket), request->nlmsg_seq);
    bool again = false;
    Status read = readDump(mnl_socket_get_fd(socket), answers, each, again);
    if (!read.ok() && answers.error() != 0)
        return Status::Refused(
            kestrun::withErrno("the kernel refused the nft listing", answers.error()));
    return read;
}

}  // namespace

Result<std::vector<ForwardFilter>> NftNetlink::forwardFilters() {
    std::vector<ForwardFilter> chains;
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    const std::uint32_t sequence = static_cast<std::uint32_t>(std::time(nullptr)) ^ 0x5a5a0000u;
    nlmsghdr* request = nftnl_nlmsg_build_hdr(buffer.data(), NFT_MSG_GETCHAIN, NFPROTO_UNSPEC,
                                              NLM_F_DUMP, sequence);
    Status listed = dump(socket_, request, [&chains](const nlmsghdr* header) {
        const NftChain owner(nftnl_chain_alloc());
        nftnl_chain* chain = owner.get();
        if (nftnl_chain_nlmsg_parse(header, chain) == 0 &&
            nftnl_chain_is_set(chain, NFTNL_CHAIN_HOOKNUM) &&
            nftnl_chain_get_u32(chain, NFTNL_CHAIN_HOOKNUM) == NF_INET_FORWARD) {
            ForwardFilter filter;
            filter.family = nftnl_chain_get_u32(chain, NFTNL_CHAIN_FAMILY);
            filter.table = nftnl_chain_get_str(chain, NFTNL_CHAIN_TABLE);
            filter.chain = nftnl_chain_get_str(chain, NFTNL_CHAIN_NAME);
            filter.policyDrop = nftnl_chain_is_set(chain, NFTNL_CHAIN_POLICY) &&
                                nftnl_chain_get_u32(chain, NFTNL_CHAIN_POLICY) == NF_DROP;
            const bool other = !(filter.family == NFPROTO_INET && filter.table == kNftTable);
            if (other && (filter.family == NFPROTO_INET || filter.family == NFPROTO_IPV4 ||
                          filter.family == NFPROTO_IPV6))
                chains.push_back(filter);
        }
    });
    if (!listed.ok()) return listed;
    for (ForwardFilter& filter : chains) {
        if (filter.policyDrop) continue;
        const NftRule rule(nftnl_rule_alloc());
        nftnl_rule_set_str(rule.get(), NFTNL_RULE_TABLE, filter.table.c_str());
        nftnl_rule_set_str(rule.get(), NFTNL_RULE_CHAIN, filter.chain.c_str());
        request = nftnl_nlmsg_build_hdr(buffer.data(), NFT_MSG_GETRULE,
                                        static_cast<std::uint16_t>(filter.family), NLM_F_DUMP,
                                        sequence + 1);
        nftnl_rule_nlmsg_build_payload(request, rule.get());
        std::size_t rules = 0;
        listed = dump(socket_, request, [&rules](const nlmsghdr* header) {
            if ((header->nlmsg_type & 0xff) == NFT_MSG_NEWRULE) ++rules;
        });
        if (!listed.ok()) return listed;
        filter.rules = rules;
    }
    std::erase_if(chains, [](const ForwardFilter& f) { return !f.policyDrop && f.rules == 0; });
    return chains;
}

namespace {

// Each element's key, and the packets of its counter.
void eachCounted(const nlmsghdr* header, std::vector<CountedElement>* out) {
    const NftSet set(nftnl_set_alloc());
    if (nftnl_set_elems_nlmsg_parse(header, set.get()) != 0) return;
    nftnl_set_elems_iter* iter = nftnl_set_elems_iter_create(set.get());
    if (iter == nullptr) return;
    for (nftnl_set_elem* element = nftnl_set_elems_iter_next(iter); element != nullptr;
         element = nftnl_set_elems_iter_next(iter)) {
        CountedElement counted;
        std::uint32_t length = 0;
        const auto* key = static_cast<const std::uint8_t*>(
            nftnl_set_elem_get(element, NFTNL_SET_ELEM_KEY, &length));
        if (key != nullptr) counted.key.assign(key, key + length);
        nftnl_set_elem_expr_foreach(
            element,
            [](nftnl_expr* expr, void* packets) -> int {
                if (std::strcmp(nftnl_expr_get_str(expr, NFTNL_EXPR_NAME), "counter") == 0)
                    *static_cast<std::uint64_t*>(packets) =
                        nftnl_expr_get_u64(expr, NFTNL_EXPR_CTR_PACKETS);
                return 0;
            },
            &counted.packets);
        out->push_back(std::move(counted));
    }
    nftnl_set_elems_iter_destroy(iter);
}

}  // namespace

Result<std::vector<CountedElement>> NftNetlink::countedElements(std::string_view table,
                                                                const std::string& setName) {
    std::vector<CountedElement> elements;
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    // A number of its own for each dump, so that nothing of an earlier one is
    // taken for its answers.
    static std::atomic<std::uint32_t> next{static_cast<std::uint32_t>(std::time(nullptr)) ^
                                           0xa5a50000u};
    const std::uint32_t sequence = next.fetch_add(1);
    nlmsghdr* request = nftnl_nlmsg_build_hdr(buffer.data(), NFT_MSG_GETSETELEM, NFPROTO_INET,
                                              NLM_F_DUMP, sequence);
    const NftSet set(nftnl_set_alloc());
    nftnl_set_set_str(set.get(), NFTNL_SET_TABLE, std::string(table).c_str());
    nftnl_set_set_str(set.get(), NFTNL_SET_NAME, setName.c_str());
    nftnl_set_elems_nlmsg_build_payload(request, set.get());
    const auto each = [&elements](const nlmsghdr* header) { eachCounted(header, &elements); };
    if (Status listed = dump(socket_, request, each); !listed.ok()) return listed;
    return elements;
}

}  // namespace halvorn
