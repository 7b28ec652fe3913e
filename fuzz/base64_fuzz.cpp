// Feeds outside text to the lenient Base64 decoder, which must take anything: its output is never longer than three
// bytes per group of four characters. The bytes themselves must survive the encoder and the decoder unchanged, also
// broken into lines of 76 characters.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "catalogue/base64.h"
#include "platform/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace revanto;
    MemoryStream stream;
    DecodeBase64(std::string_view(reinterpret_cast<const char*>(data), size), stream);
    if (static_cast<size_t>(stream.Size()) > (size + 3) / 4 * 3) {
        std::abort();
    }

    const std::span<const uint8_t> bytes(data, size);
    for (size_t lineLength : {size_t(0), size_t(76)}) {
        DecodeBase64(EncodeBase64(bytes, lineLength), stream);
        const auto& back = stream.Data();
        if (back.size() != size || !std::equal(back.begin(), back.end(), data)) {
            std::abort();
        }
    }
    return 0;
}
