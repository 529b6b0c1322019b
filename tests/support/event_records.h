// The records of a driver's event stream, built byte by byte for tests that
// script a stream: a fake channel's reads or a scripted socket peer's.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/le_bytes.h"
#include "driver/event_reader.h"

namespace kestrun::testing {

using Bytes = std::vector<std::uint8_t>;

// A stream record: the 24-byte header and the payload. The length word says
// `announced` bytes when given, else the payload's size.
inline Bytes eventRecord(std::uint32_t kind, const Bytes& payload,
                         std::optional<std::uint32_t> announced = std::nullopt,
                         std::uint32_t magic = driver::kEventRecordMagic) {
    Bytes record(driver::kEventHeaderBytes, 0xEE);
    le::putU32(record.data(), magic);
    le::putU32(record.data() + 12, kind);
    le::putU32(record.data() + 16, announced.value_or(static_cast<std::uint32_t>(payload.size())));
    record.insert(record.end(), payload.begin(), payload.end());
    return record;
}

// An address record's payload: byte 0 says whether it carries the address.
inline Bytes addressPayload(std::uint32_t address, std::uint8_t present = 1,
                            std::size_t size = driver::kAddressRecordBytes) {
    Bytes payload(size, 0xAA);
    payload[0] = present;
    if (size >= 12) le::putU32(payload.data() + 8, address);
    return payload;
}

inline Bytes portPayload(std::uint16_t port) {
    Bytes payload(driver::kPortRecordBytes, 0xBB);
    le::putU16(payload.data() + 4, port);
    return payload;
}

}  // namespace kestrun::testing
