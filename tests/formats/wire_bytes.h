// Small helpers that spell protobuf wire bytes by hand, for fixtures that
// must hold exactly one fault.
#pragma once

#include <cstdint>
#include <string>

namespace velim::formats::wire {

inline std::string varint(uint64_t v) {
  std::string out;
  do {
    uint8_t byte = v & 0x7F;
    v >>= 7;
    if (v != 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (v != 0);
  return out;
}

// int32 values are sign-extended to 64 bits on the wire.
inline std::string int32(int32_t v) { return varint(static_cast<uint64_t>(static_cast<int64_t>(v))); }

inline std::string key(uint32_t field, uint32_t wire_type) { return varint((uint64_t{field} << 3) | wire_type); }

inline std::string field_int32(uint32_t field, int32_t v) { return key(field, 0) + int32(v); }

inline std::string field_bytes(uint32_t field, const std::string& bytes) {
  return key(field, 2) + varint(bytes.size()) + bytes;
}

}  // namespace velim::formats::wire
