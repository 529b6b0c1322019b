#include "compiler/program_request.h"

#include <cstring>

#include "common/le_bytes.h"
#include "compiler/program_forms.h"
#include "compiler/program_packing.h"

namespace kestrun::compiler {

std::uint32_t requestTableId(Table table) {
    return table == Table::Tcp ? kTable1RequestId : kTable2RequestId;
}

std::optional<std::vector<std::uint8_t>> composeProgramRequest(RuleProgram program, Table table) {
    if (program.portable() || !program.layoutFits()) return std::nullopt;

    // The header and the whole unit area, gaps and spare room included.
    const std::size_t size = kProgramHeaderSize + std::size_t{kUnitSize} * program.capacityUnits();

    // The copy in the request gets a whole program buffer to work in; only size
    // bytes of it are meaningful, and the request is cut to the packed size at
    // the end. The caller's program is only read.
    std::vector<std::uint8_t> request;
    request.reserve(kRequestPrefixSize + kProgramBufferSize);
    request.resize(kRequestPrefixSize);
    request.insert(request.end(), program.data(), program.data() + size);
    request.resize(kRequestPrefixSize + kProgramBufferSize);
    RuleProgram copy(ProgramBuffer(request.data() + request_layout::kProgram, kProgramBufferSize));

    // Converted back to linked form, every reference must resolve; that is
    // checked on the copy without converting it.
    if (!toPortable(copy, table) || !linksBack(copy) || !pack(copy)) return std::nullopt;

    const std::size_t programSize = packedSize(copy);
    le::putU32(request.data() + request_layout::kTableId, requestTableId(table));
    le::putU32(request.data() + request_layout::kMarker, kRequestMarker);
    le::putU32(request.data() + request_layout::kProgramSize,
               static_cast<std::uint32_t>(programSize));
    le::putU32(request.data() + request_layout::kReserved, 0);
    request.resize(kRequestPrefixSize + programSize);
    return request;
}

}  // namespace kestrun::compiler
