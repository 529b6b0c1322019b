#include "halvorn/program/event_records.h"

#include <algorithm>

#include "common/le_bytes.h"

namespace halvorn {
namespace {

RecordBytes record(std::uint32_t kind, std::size_t payloadSize) {
    namespace r = record_layout;
    RecordBytes bytes(r::kHeaderSize + payloadSize, 0);
    kestrun::le::putU32(bytes.data() + r::kMagicAt, r::kMagic);
    kestrun::le::putU32(bytes.data() + r::kKind, kind);
    kestrun::le::putU32(bytes.data() + r::kPayloadLength, static_cast<std::uint32_t>(payloadSize));
    return bytes;
}

}  // namespace

RecordBytes addressRecord(std::uint32_t kind, std::uint32_t ipv4) {
    namespace r = record_layout;
    RecordBytes bytes = record(kind, r::kAddressPayloadSize);
    kestrun::le::putU8(bytes.data() + r::kHeaderSize + r::kAddressPresent, 1);
    kestrun::le::putU32(bytes.data() + r::kHeaderSize + r::kAddress, ipv4);
    return bytes;
}

RecordBytes ipv6AddressRecord(std::uint32_t kind, const Ipv6Address& ipv6) {
    namespace r = record_layout;
    RecordBytes bytes = record(kind, r::kAddressPayloadSize);
    std::uint8_t* payload = bytes.data() + r::kHeaderSize;
    kestrun::le::putU8(payload + r::kAddressPresent, 1);
    kestrun::le::putU8(payload + r::kFamily, r::kFamilyIpv6);
    std::copy(ipv6.begin(), ipv6.end(), payload + r::kAddress6);
    return bytes;
}

RecordBytes portRecord(std::uint32_t kind, std::uint16_t port) {
    namespace r = record_layout;
    RecordBytes bytes = record(kind, r::kPortPayloadSize);
    kestrun::le::putU16(bytes.data() + r::kHeaderSize + r::kPort, port);
    return bytes;
}

}  // namespace halvorn
