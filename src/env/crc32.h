#pragma once
// The CRC-32 checksum (ISO-HDLC / IEEE 802.3, the one of zlib and ZIP) that guards the encrypted settings file,
// checks its password and verifies every downloaded update package.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace revanto {

class Stream;

// Computes CRC-32 values and remembers the last one. The object is cheap and not shared between threads; the
// computation itself keeps no shared state, so any number of threads may checksum at the same time.
class TMJFCRC32 {
public:
    // The stored CRC becomes 0.
    void Initialize() { crc_ = 0; }

    // CRC of the bytes that gave `previous` followed by `data`: running over two pieces equals one run over both,
    // and a start value of 0 gives the plain CRC. A null `data` gives 0. Stores nothing.
    static uint32_t RunningCRC(uint32_t previous, const void* data, size_t length);

    // CRC of the bytes; also stored.
    uint32_t GetCRC(const void* data, size_t length);

    // CRC of the stream from its start (`fromStart`) or from its position, to its end, read in pieces of at most
    // 65,535 bytes; also stored. The position is put back afterwards when `restorePosition` is set, otherwise it
    // is left at the end. Throws StreamError when the stream cannot be read.
    uint32_t GetCRC(Stream& stream, bool fromStart, bool restorePosition);

    // CRC of the text's bytes as they are (no terminator, no conversion); also stored.
    uint32_t GetStringCRC(std::string_view text);

    // The last CRC computed; 0 after construction and after Initialize.
    uint32_t CRC() const { return crc_; }

private:
    uint32_t crc_ = 0;
};

// CRC-32 of the text's bytes as they are.
uint32_t StringCheckSum(std::string_view text);

// As TMJFCRC32::GetCRC on a stream.
uint32_t StreamCheckSum(Stream& stream, bool fromStart, bool restorePosition);

}  // namespace revanto
