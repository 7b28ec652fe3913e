#pragma once
// Little-endian integers as the stored formats hold them (containers, package entries, version resources, the
// settings file): fixed-width encoders that append to a byte vector and decoders that read from a pointer the
// caller has checked.

#include <cstdint>
#include <vector>

namespace revanto {

inline uint16_t DecodeFixed16(const uint8_t* p) {
    return static_cast<uint16_t>(uint16_t(p[0]) | uint16_t(p[1]) << 8);
}

inline uint32_t DecodeFixed32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint64_t DecodeFixed64(const uint8_t* p) {
    return uint64_t(DecodeFixed32(p)) | uint64_t(DecodeFixed32(p + 4)) << 32;
}

inline void EncodeFixed32(uint8_t* p, uint32_t value) {
    for (int k = 0; k < 4; ++k) {
        p[k] = static_cast<uint8_t>(value >> (8 * k));
    }
}

inline void PutFixed32(std::vector<uint8_t>& out, uint32_t value) {
    for (int k = 0; k < 4; ++k) {
        out.push_back(static_cast<uint8_t>(value >> (8 * k)));
    }
}

inline void PutFixed64(std::vector<uint8_t>& out, uint64_t value) {
    PutFixed32(out, static_cast<uint32_t>(value));
    PutFixed32(out, static_cast<uint32_t>(value >> 32));
}

}  // namespace revanto
