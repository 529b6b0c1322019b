// The request around the program: its 16-byte prefix (the table id, the
// marker, the reserved word, the program's size) and the framing of the
// program within it; the program itself is read by ProgramReader
// (program_reader.h).
#include "halvorn/program/program_decoder.h"

#include <optional>
#include <utility>

#include "common/le_bytes.h"
#include "halvorn/program/program_layout.h"
#include "halvorn/program/program_reader.h"

namespace halvorn {
namespace {

namespace le = kestrun::le;
using decoding::hex;
using decoding::num;

}  // namespace

std::optional<Table> requestTable(std::span<const std::uint8_t> request) {
    if (request.size() < layout::request::kPrefixSize) return std::nullopt;
    const std::uint32_t tableId = le::getU32(request.data() + layout::request::kTableId);
    if (tableId == kTcpTableId) return Table::Tcp;
    if (tableId == kUdpTableId) return Table::Udp;
    return std::nullopt;
}

Result<Program> decodeProgramRequest(std::span<const std::uint8_t> request) {
    namespace rq = layout::request;
    const auto refused = [](std::string reason) { return Status::Corruption(std::move(reason)); };
    if (request.size() < rq::kPrefixSize) {
        return refused("request of " + num(request.size()) + " bytes is shorter than its " +
                       num(rq::kPrefixSize) + "-byte prefix");
    }
    const std::optional<Table> table = requestTable(request);
    if (!table)
        return refused("unknown table id " + num(le::getU32(request.data() + rq::kTableId)));

    const std::uint32_t marker = le::getU32(request.data() + rq::kMarker);
    if (marker != rq::kMarkerValue) {
        return refused("prefix word at offset 4 is " + hex(marker) + ", not 0xFFFFFFFF");
    }
    const std::uint32_t reserved = le::getU32(request.data() + rq::kReserved);
    if (reserved != 0) return refused("prefix word at offset 12 is " + hex(reserved) + ", not 0");
    const std::uint32_t size = le::getU32(request.data() + rq::kProgramSize);
    const std::size_t after = request.size() - rq::kPrefixSize;
    if (size != after) {
        return refused("program size " + num(size) + " does not match the " + num(after) +
                       " bytes after the prefix");
    }
    if (size < layout::header::kSize) {
        return refused("program of " + num(size) + " bytes is shorter than its 32-byte header");
    }
    if ((size - layout::header::kSize) % layout::kUnitSize != 0) {
        return refused("program size " + num(size) + " is not the header and whole 8-byte units");
    }
    return decoding::ProgramReader(*table, request.subspan(rq::kPrefixSize)).run();
}

std::string requestName(std::span<const std::uint8_t> request) {
    const std::optional<Table> table = requestTable(request);
    return table ? std::string(tableName(*table)) : "program request";
}

}  // namespace halvorn
