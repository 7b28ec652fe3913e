#include "env/crc32.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

#include "platform/stream.h"

namespace revanto {

namespace {

// Settings files and packages have always been checksummed in pieces of this size.
constexpr int64_t kStreamPiece = 65535;

}  // namespace

uint32_t TMJFCRC32::RunningCRC(uint32_t previous, const void* data, size_t length) {
    if (data == nullptr) {
        return 0;
    }
    // zlib's crc32 inverts the register on entry and on exit, which is exactly the running form wanted here.
    return static_cast<uint32_t>(crc32_z(previous, static_cast<const Bytef*>(data), length));
}

uint32_t TMJFCRC32::GetCRC(const void* data, size_t length) {
    crc_ = RunningCRC(0, data, length);
    return crc_;
}

uint32_t TMJFCRC32::GetCRC(Stream& stream, bool fromStart, bool restorePosition) {
    const int64_t saved = stream.Position();
    if (fromStart) {
        stream.SetPosition(0);
    }
    const int64_t size = stream.Size();
    int64_t position = stream.Position();
    std::vector<uint8_t> piece(static_cast<size_t>(std::clamp<int64_t>(size - position, 1, kStreamPiece)));
    uint32_t crc = 0;
    // At least one read, even at the end: an empty remainder gives the CRC of no bytes.
    do {
        const int64_t n = std::clamp<int64_t>(size - position, 0, kStreamPiece);
        stream.ReadBuffer(piece.data(), n);
        crc = RunningCRC(crc, piece.data(), static_cast<size_t>(n));
        position += n;
    } while (position < size);
    if (restorePosition) {
        stream.SetPosition(saved);
    }
    crc_ = crc;
    return crc_;
}

uint32_t TMJFCRC32::GetStringCRC(std::string_view text) {
    // An empty view may carry a null pointer; the CRC of no bytes is 0 either way.
    crc_ = text.empty() ? 0 : RunningCRC(0, text.data(), text.size());
    return crc_;
}

uint32_t StringCheckSum(std::string_view text) {
    return TMJFCRC32().GetStringCRC(text);
}

uint32_t StreamCheckSum(Stream& stream, bool fromStart, bool restorePosition) {
    return TMJFCRC32().GetCRC(stream, fromStart, restorePosition);
}

}  // namespace revanto
