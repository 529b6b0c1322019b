// The alert watch's and the connection counts' tables (watch_rules.h,
// counts_table.h) in the nft language, each buffer one transaction when run
// through nft_run_cmd_from_buffer; and the counts read from a listing of the
// counts table. halvornd sends these tables as netlink batches
// (watch_transaction.h, counts_transaction.h); the tests load these texts
// with nft itself, to compare what the kernel lists of both, and read a plan
// as text. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "halvorn/device/port_counts.h"
#include "halvorn/kernel/watch_rules.h"

namespace halvorn {

// The nft text that puts the plan in force: each chain changed in place
// (declared when missing, its rules replaced, deleted when it has none), so
// that no connection meets two hooked copies of a chain while it changes;
// for an empty plan, the table removed (whether or not it exists).
std::string watchText(const WatchPlan& plan, std::uint16_t logGroup);
// The same with the table replaced whole, for when another program changed it.
std::string wholeWatchText(const WatchPlan& plan, std::uint16_t logGroup);
// Removes the watch table, whether or not it exists.
std::string removeWatchText();

// The counts table's text, whole (it replaces what is there, counts included).
std::string countsText();

// The counts in a listing of the counts table's sets (`list table inet
// halvorn_counts`): each element's packets.
std::vector<PortCount> parseCounts(const std::string& listing);

}  // namespace halvorn
