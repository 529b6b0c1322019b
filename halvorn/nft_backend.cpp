#include "halvorn/nft_backend.h"

#include <nftables/libnftables.h>
#include <sys/utsname.h>

#include <cstdio>

#include "halvorn/nft_rules.h"

namespace halvorn {
namespace {

// nft reports an error as several lines (the message, the command, a marker);
// the first one says what went wrong.
std::string firstLine(const char* text) {
    std::string all = text != nullptr ? text : "";
    std::size_t start = all.find_first_not_of(" \t\n");
    if (start == std::string::npos) return "nft refused the transaction";
    const std::size_t end = all.find('\n', start);
    return all.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

std::unique_ptr<NftSession> NftSession::open() {
    nft_ctx* context = nft_ctx_new(NFT_CTX_DEFAULT);
    if (context == nullptr) return nullptr;
    if (nft_ctx_buffer_output(context) != 0 || nft_ctx_buffer_error(context) != 0) {
        nft_ctx_free(context);
        return nullptr;
    }
    return std::unique_ptr<NftSession>(new NftSession(context));
}

NftSession::~NftSession() { nft_ctx_free(context_); }

Status NftSession::run(const std::string& buffer) {
    if (nft_run_cmd_from_buffer(context_, buffer.c_str()) == 0) return Status::OK();
    return Status::Refused(firstLine(nft_ctx_get_error_buffer(context_)));
}

std::string NftSession::output() const {
    const char* text = nft_ctx_get_output_buffer(context_);
    return text != nullptr ? text : "";
}

namespace {

// Linux 6.4 and later hand a redirect's range on whole; before, the base port
// of its offset mode was left as the stack had it, so there only dnat takes it.
bool redirectKeepsTheBasePort() {
    utsname name{};
    if (uname(&name) != 0) return false;
    unsigned major = 0;
    unsigned minor = 0;
    if (std::sscanf(name.release, "%u.%u", &major, &minor) != 2) return false;
    return major > 6 || (major == 6 && minor >= 4);
}

// Whether the kernel takes a translation to a port range in offset mode: a
// chain of no hook gets one such rule, and is deleted again when it took it.
bool takesOffsets(NftNetlink& netlink, bool redirect) {
    NftTransaction probe;
    probe.addOffsetProbe(redirect);
    if (!netlink.commit(probe).ok()) return false;
    NftTransaction removal;
    removal.deleteOffsetProbe();
    return netlink.commit(removal).ok();
}

}  // namespace

Result<std::unique_ptr<NftBackend>> NftBackend::open() {
    Result<std::unique_ptr<NftNetlink>> opened = NftNetlink::open();
    if (!opened.ok())
        return Status::Refused("the kernel refused nftables: " + opened.status().message());
    std::unique_ptr<NftNetlink> netlink = opened.take();
    NftTransaction declared;
    declared.declare(Table::Tcp);
    declared.declare(Table::Udp);
    if (const Status status = netlink->commit(declared); !status.ok())
        return Status::Refused("the kernel refused nftables: " + status.message());
    OffsetSupport offsets;
    offsets.dnat = takesOffsets(*netlink, false);
    offsets.redirect = offsets.dnat && redirectKeepsTheBasePort() && takesOffsets(*netlink, true);
    return std::unique_ptr<NftBackend>(new NftBackend(std::move(netlink), offsets));
}

Status NftBackend::install(Table table, const std::shared_ptr<const Program>& program) {
    std::optional<KernelTable>& installed = installed_[table == Table::Tcp ? 0 : 1];
    KernelTable wanted = kernelTable(planTable(table, program.get()), offsets_);
    NftTransaction transaction;
    transaction.update(installed, wanted);
    if (Status applied = netlink_->commit(transaction); !applied.ok()) return applied;
    installed = std::move(wanted);
    if (onInstalled_) onInstalled_(table, program);
    return Status::OK();
}

Status NftBackend::removeTable() {
    NftTransaction removal;
    removal.deleteTable();
    const Status removed = netlink_->commit(removal);
    if (removed.ok()) installed_[0] = installed_[1] = std::nullopt;
    return removed;
}

}  // namespace halvorn
