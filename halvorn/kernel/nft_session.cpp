#include "halvorn/kernel/nft_session.h"

#include <nftables/libnftables.h>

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

}  // namespace halvorn
