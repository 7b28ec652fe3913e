#include "platform/text.h"

namespace revanto {

std::string ShownName(std::string_view name, size_t limit) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string shown;
    size_t characters = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        const bool continuation = (byte & 0xC0) == 0x80;
        if (!continuation && characters++ == limit) {
            shown += "...";
            break;
        }
        if (byte < 0x20 || byte == 0x7F) {
            shown += "\\x";
            shown += kHex[byte >> 4];
            shown += kHex[byte & 15];
        } else {
            shown += static_cast<char>(byte);
        }
    }
    return shown;
}

}  // namespace revanto
