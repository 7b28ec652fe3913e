#pragma once
// The standard Base64 encoding (RFC 4648 alphabet, "=" padding), shared by the service documents and the download
// request.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace revanto {

// The standard encoding with "=" padding. With `lineLength` > 0 (a multiple of four, such as 76) the text is
// broken into lines of that many characters separated by CR LF, without a break after the last line.
std::string EncodeBase64(std::span<const uint8_t> data, size_t lineLength = 0);
inline std::string EncodeBase64(std::string_view data, size_t lineLength = 0) {
    return EncodeBase64(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), lineLength);
}

}  // namespace revanto
