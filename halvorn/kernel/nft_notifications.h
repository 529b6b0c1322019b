// The nf_tables notifications the ruleset watch reads (nft_monitor.h),
// message by message.
//
// Each message about an object names the table it is in (attribute 1 of
// every kind of object); each transaction ends with a generation message
// that carries the ruleset's new generation and the process that committed
// it. These read a message the caller has checked to be a whole nf_tables
// one (mnl_nlmsg_ok) and copy out what they find; nothing is kept. Any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct mnl_socket;
struct nlmsghdr;

namespace halvorn {

// The ruleset's generation, asked on `socket` (nothing when the kernel does
// not answer within a second).
std::optional<std::uint32_t> askGeneration(mnl_socket* socket);

// Whether `table` is one of halvornd's (inet halvorn, halvorn_watch,
// halvorn_counts).
bool isHalvornTable(const std::string& table);

// The name of the table a message is about; empty when it names none.
std::string tableOf(const nlmsghdr* header);

// What a generation message (NFT_MSG_NEWGEN) says.
struct Generation {
    std::uint32_t id = 0;
    bool hasId = false;
    // "nft (pid 4242)": the printable part of the process's name and its
    // pid, when the kernel gave a pid; else the name as given.
    std::string process;
};

Generation generationOf(const nlmsghdr* header);

}  // namespace halvorn
