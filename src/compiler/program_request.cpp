#include "compiler/program_request.h"

#include <cstring>

#include "common/le_bytes.h"
#include "compiler/program_forms.h"

namespace kestrun::compiler {

std::uint32_t requestTableId(Table table) {
    return table == Table::Tcp ? kTable1RequestId : kTable2RequestId;
}

std::optional<std::vector<std::uint8_t>> composeProgramRequest(RuleProgram program, Table table) {
    if (program.portable() || !program.layoutFits()) return std::nullopt;

    // The header and the whole unit area, gaps and spare room included.
    const std::size_t size = kProgramHeaderSize + std::size_t{kUnitSize} * program.capacityUnits();

    // Both buffers are obtained before the caller's program is touched, so an
    // allocation failure leaves it as it was.
    std::vector<std::uint8_t> backup(program.data(), program.data() + size);
    // The copy gets a whole program buffer to work in; only size bytes of it
    // are meaningful, and the request is cut to the packed size at the end.
    std::vector<std::uint8_t> request(kRequestPrefixSize + kProgramBufferSize, 0);
    RuleProgram copy(ProgramBuffer(request.data() + request_layout::kProgram, kProgramBufferSize));

    bool ok = toPortable(program, table);
    if (ok) {
        std::memcpy(copy.data(), program.data(), size);
        ok = toLinked(program, table);
    }
    if (ok) ok = pack(copy);
    std::memcpy(program.data(), backup.data(), size);
    if (!ok) return std::nullopt;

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
