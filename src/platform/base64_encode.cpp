/*
 * Encodes each three input bytes as four alphabet characters, padding a short last group with '='.
 */
#include "platform/base64_encode.h"

namespace revanto {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string EncodeBase64(std::span<const uint8_t> data, size_t lineLength) {
    std::string text;
    const size_t groups = (data.size() + 2) / 3;
    text.reserve(groups * 4 + (lineLength > 0 ? groups * 4 / lineLength * 2 : 0));
    size_t lineUsed = 0;
    for (size_t i = 0; i < data.size(); i += 3) {
        // The break comes before a group once the line is full, so the text never ends in CR LF.
        // With 76, 57 bytes make one full line and the 58th byte starts a second.
        if (lineLength > 0 && lineUsed >= lineLength) {
            text += "\r\n";
            lineUsed = 0;
        }
        const size_t left = data.size() - i;
        const uint32_t block = uint32_t(data[i]) << 16 | (left > 1 ? uint32_t(data[i + 1]) << 8 : 0u) |
                               (left > 2 ? uint32_t(data[i + 2]) : 0u);
        text += kAlphabet[block >> 18 & 0x3F];
        text += kAlphabet[block >> 12 & 0x3F];
        text += left > 1 ? kAlphabet[block >> 6 & 0x3F] : '=';
        text += left > 2 ? kAlphabet[block & 0x3F] : '=';
        lineUsed += 4;
    }
    return text;
}

}  // namespace revanto
