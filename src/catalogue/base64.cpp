/*
 * Decodes Base64 group by group into a byte vector and writes that vector to the stream in one
 * call. A table built at compile time maps each byte to its six-bit value, with any byte outside
 * the alphabet mapped to 0.
 */
#include "catalogue/base64.h"

#include <array>
#include <vector>

#include "platform/stream.h"

namespace revanto {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Six-bit value of each byte; anything outside the alphabet is 0.
constexpr std::array<uint8_t, 256> MakeDecodeTable() {
    std::array<uint8_t, 256> table{};
    for (uint8_t i = 0; i < 64; ++i) {
        table[static_cast<uint8_t>(kAlphabet[i])] = i;
    }
    return table;
}
constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

uint8_t Value(char c) {
    return kDecode[static_cast<uint8_t>(c)];
}

}  // namespace

void DecodeBase64(std::string_view text, MemoryStream& stream) {
    stream.Clear();
    std::vector<uint8_t> out;
    // Three bytes per four characters, plus room for one partial group.
    out.reserve(text.size() / 4 * 3 + 3);
    const size_t n = text.size();
    size_t i = 0;
    while (true) {
        while (i < n && (text[i] == '\r' || text[i] == '\n')) {
            ++i;
        }
        if (i >= n) {
            break;
        }
        const uint8_t v0 = Value(text[i]);
        // Characters past the end of the text read as 0, so a short final group still yields its
        // first byte.
        const uint8_t v1 = i + 1 < n ? Value(text[i + 1]) : 0;
        const uint8_t v2 = i + 2 < n ? Value(text[i + 2]) : 0;
        const uint8_t v3 = i + 3 < n ? Value(text[i + 3]) : 0;
        out.push_back(static_cast<uint8_t>(v0 << 2 | v1 >> 4));
        // The two later bytes each depend on their own character only: "AB=C" still yields its third byte.
        if (i + 2 < n && text[i + 2] != '=') {
            out.push_back(static_cast<uint8_t>((v1 & 0x0F) << 4 | v2 >> 2));
        }
        if (i + 3 < n && text[i + 3] != '=') {
            out.push_back(static_cast<uint8_t>((v2 & 0x03) << 6 | v3));
        }
        // May step past n; the check at the top of the loop then ends it.
        i += 4;
    }
    stream.WriteBuffer(out.data(), static_cast<int64_t>(out.size()));
}

}  // namespace revanto
