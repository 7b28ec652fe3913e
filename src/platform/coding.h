#pragma once
// Fixed-width integers as the stored formats hold them (containers, package entries, version resources, PE and
// ELF files, the settings file): little-endian unless named big-endian. Decoders read from a pointer whose bytes the
// caller has checked; encoders write in place or append to a byte vector.

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace revanto {

inline uint16_t DecodeFixed16(const uint8_t* p) {
    return static_cast<uint16_t>(uint16_t(p[0]) | uint16_t(p[1]) << 8);
}

inline uint32_t DecodeFixed32(const uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        uint32_t value;
        std::memcpy(&value, p, sizeof value);
        return value;
    } else {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
}

inline uint64_t DecodeFixed64(const uint8_t* p) {
    return uint64_t(DecodeFixed32(p)) | uint64_t(DecodeFixed32(p + 4)) << 32;
}

inline uint16_t DecodeBigEndian16(const uint8_t* p) {
    return static_cast<uint16_t>(uint16_t(p[0]) << 8 | uint16_t(p[1]));
}

inline uint32_t DecodeBigEndian32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline uint64_t DecodeBigEndian64(const uint8_t* p) {
    return uint64_t(DecodeBigEndian32(p)) << 32 | uint64_t(DecodeBigEndian32(p + 4));
}

inline void EncodeFixed16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

inline void EncodeFixed32(uint8_t* p, uint32_t value) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &value, sizeof value);
    } else {
        for (int k = 0; k < 4; ++k) {
            p[k] = static_cast<uint8_t>(value >> (8 * k));
        }
    }
}

inline void PutFixed16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

inline void PutFixed32(std::vector<uint8_t>& out, uint32_t value) {
    PutFixed16(out, static_cast<uint16_t>(value));
    PutFixed16(out, static_cast<uint16_t>(value >> 16));
}

inline void PutFixed64(std::vector<uint8_t>& out, uint64_t value) {
    PutFixed32(out, static_cast<uint32_t>(value));
    PutFixed32(out, static_cast<uint32_t>(value >> 32));
}

}  // namespace revanto
