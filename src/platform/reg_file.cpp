#include "platform/reg_file.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/codepage.h"
#include "platform/stream.h"
#include "platform/text.h"

namespace revanto {

namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";

// Registry type numbers that the file format spells out.
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegExpandSz = 2;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;

constexpr size_t kMaxKeyDepth = 512;

std::string Utf16LeBytesToUtf8(std::span<const uint8_t> bytes) {
    // The registry hands strings out up to their first NUL; an odd last byte belongs to no character.
    std::u16string units;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        auto unit = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
        if (unit == 0) {
            break;
        }
        units += unit;
    }
    return Utf16ToUtf8(units);
}

std::vector<uint8_t> Utf8ToUtf16LeBytes(std::string_view text) {
    std::vector<uint8_t> bytes;
    for (char16_t unit : Utf8ToUtf16(text)) {
        bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && FoldLetterCase(s.substr(0, prefix.size())) == FoldLetterCase(prefix);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// 1 to 8 hexadecimal digits, nothing else.
std::optional<uint32_t> ParseHex32(std::string_view s) {
    if (s.empty() || s.size() > 8) {
        return std::nullopt;
    }
    uint32_t value = 0;
    for (char c : s) {
        int digit = HexDigit(c);
        if (digit < 0) {
            return std::nullopt;
        }
        value = (value << 4) | static_cast<uint32_t>(digit);
    }
    return value;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Reading the file

namespace {

class SettingsFileParser {
public:
    SettingsFileParser(std::string_view fileName, SettingsRoot root) : fileName_(fileName), root_(root) {}

    SettingsHive Parse(std::span<const uint8_t> bytes) {
        std::string text = DecodeText(bytes);
        SplitLines(text);
        if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
            return std::move(hive_);
        }
        if (TrimRight(lines_[0], kSpacesAndTabs) != kHeader) {
            Fail("the first line must be \"" + std::string(kHeader) + "\"");
        }
        for (lineIndex_ = 1; lineIndex_ < lines_.size(); ++lineIndex_) {
            errorLine_ = lineIndex_;
            std::string_view line = TrimLeft(lines_[lineIndex_], kSpacesAndTabs);
            if (TrimRight(line, kSpacesAndTabs).empty() || line.front() == ';') {
                continue;
            }
            if (line.front() == '[') {
                ParseSection(TrimRight(line, kSpacesAndTabs));
            } else if (line.front() == '"' || line.front() == '@') {
                ParseValue(line);
            } else {
                Fail("expected a [key] section, a \"name\"=value line or a ; comment");
            }
        }
        return std::move(hive_);
    }

private:
    [[noreturn]] void Fail(const std::string& what) const {
        throw SettingsError(std::string(fileName_) + ":" + std::to_string(errorLine_ + 1) + ": " + what);
    }

    std::string DecodeText(std::span<const uint8_t> bytes) const {
        if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
            return std::string(bytes.begin() + 3, bytes.end());
        }
        if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
            // regedit's own export: UTF-16LE with a byte order mark.
            std::u16string units;
            units.reserve(bytes.size() / 2);
            for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
                units += static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
            }
            return Utf16ToUtf8(units);
        }
        if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
            throw SettingsError(std::string(fileName_) + ": UTF-16 big-endian text is not supported");
        }
        return std::string(bytes.begin(), bytes.end());
    }

    void SplitLines(std::string_view text) {
        size_t start = 0;
        while (start < text.size()) {  // a final line break starts no further line
            size_t end = text.find('\n', start);
            std::string_view line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            lines_.push_back(line);
            if (end == std::string_view::npos) {
                break;
            }
            start = end + 1;
        }
    }

    void ParseSection(std::string_view line) {
        if (line.size() < 2 || line.back() != ']') {
            Fail("a key section must end with \"]\"");
        }
        std::string_view inner = line.substr(1, line.size() - 2);
        bool deletion = !inner.empty() && inner.front() == '-';
        if (deletion) {
            inner.remove_prefix(1);
        }
        size_t slash = inner.find('\\');
        std::string_view rootName = inner.substr(0, slash);
        std::string_view path = slash == std::string_view::npos ? std::string_view() : inner.substr(slash + 1);
        std::optional<SettingsRoot> root;
        for (SettingsRoot candidate : {SettingsRoot::LocalMachine, SettingsRoot::CurrentUser}) {
            if (FoldLetterCase(rootName) == FoldLetterCase(SettingsRootName(candidate))) {
                root = candidate;
            }
        }
        if (!root) {
            Fail("unknown root \"" + std::string(rootName) + "\" (expected HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER)");
        }
        if (*root != root_) {
            Fail("a " + std::string(SettingsRootName(*root)) + " key in the file of " +
                 std::string(SettingsRootName(root_)));
        }
        // The registry's own limit; it also bounds the recursion of writing and freeing the tree.
        if (SplitKeyPath(path).size() > kMaxKeyDepth) {
            Fail("a key path deeper than " + std::to_string(kMaxKeyDepth) + " levels");
        }
        if (deletion) {
            if (SplitKeyPath(path).empty()) {
                Fail("the root key cannot be deleted");
            }
            hive_.DeleteKey(path);
            currentKey_.reset();
            sawDeletion_ = true;
            return;
        }
        hive_.CreateKey(path);
        currentKey_ = std::string(path);
    }

    // `"a\"b"...` -> a"b; `rest` is left after the closing quote.
    std::string ParseQuoted(std::string_view& rest) const {
        std::string out;
        size_t i = 1;
        for (; i < rest.size() && rest[i] != '"'; ++i) {
            if (rest[i] == '\\') {
                if (i + 1 >= rest.size() || (rest[i + 1] != '\\' && rest[i + 1] != '"')) {
                    Fail("inside quotes a backslash must be written \\\\ and a quote \\\"");
                }
                ++i;
            }
            out += rest[i];
        }
        if (i >= rest.size()) {
            Fail("missing closing quote");
        }
        rest.remove_prefix(i + 1);
        return out;
    }

    // Errors in a value are reported at the line where the value starts.
    void ParseValue(std::string_view line) {
        std::string name;
        std::string_view rest = line;
        if (rest.front() == '@') {
            rest.remove_prefix(1);
        } else {
            name = ParseQuoted(rest);
        }
        rest = TrimLeft(rest, kSpacesAndTabs);
        if (rest.empty() || rest.front() != '=') {
            Fail("expected \"=\" after the value name");
        }
        rest = Trim(rest.substr(1), kSpacesAndTabs);

        std::string joined;  // a hex list continued over several lines
        if (StartsWithNoCase(rest, "hex") && !rest.empty() && rest.back() == '\\') {
            joined = rest;
            while (!joined.empty() && joined.back() == '\\') {
                joined.pop_back();
                if (lineIndex_ + 1 >= lines_.size()) {
                    errorLine_ = lineIndex_;
                    Fail("the hex list continues past the end of the file");
                }
                ++lineIndex_;
                joined += Trim(lines_[lineIndex_], kSpacesAndTabs);
            }
            rest = joined;
        }

        bool remove = rest == "-";
        std::optional<SettingsValue> value;
        if (!remove) {
            value = ParseData(rest);
        }
        if (!currentKey_) {
            if (!sawDeletion_) {
                Fail("a value before the first key section");
            }
            return;  // values of a deleted key, as regedit skips them
        }
        if (remove) {
            hive_.DeleteValue(*currentKey_, name);
        } else {
            hive_.SetValue(*currentKey_, name, std::move(*value));
        }
    }

    SettingsValue ParseData(std::string_view data) const {
        if (!data.empty() && data.front() == '"') {
            std::string text = ParseQuoted(data);
            if (!TrimLeft(data, kSpacesAndTabs).empty()) {
                Fail("unexpected text after the closing quote");
            }
            // A string ends at its first NUL, as the registry hands strings out.
            text.resize(std::min(text.size(), text.find('\0')));
            return SettingsValue::String(std::move(text));
        }
        if (StartsWithNoCase(data, "dword:")) {
            std::optional<uint32_t> number = ParseHex32(data.substr(6));
            if (!number) {
                Fail("a dword must be 1 to 8 hexadecimal digits");
            }
            return SettingsValue::Dword(*number);
        }
        if (!StartsWithNoCase(data, "hex")) {
            Fail("unknown value data (expected \"text\", dword:, hex: or hex(n):)");
        }
        data.remove_prefix(3);
        uint32_t type = kRegBinary;
        if (!data.empty() && data.front() == '(') {
            size_t close = data.find(')');
            std::optional<uint32_t> parsed =
                close == std::string_view::npos ? std::nullopt : ParseHex32(data.substr(1, close - 1));
            if (!parsed) {
                Fail("hex(n) needs a hexadecimal type number");
            }
            type = *parsed;
            data.remove_prefix(close + 1);
        }
        if (data.empty() || data.front() != ':') {
            Fail("expected \":\" after hex");
        }
        std::vector<uint8_t> bytes = ParseHexBytes(data.substr(1));
        switch (type) {
            case kRegSz:
                return SettingsValue::String(Utf16LeBytesToUtf8(bytes));
            case kRegExpandSz:
                return SettingsValue::ExpandString(Utf16LeBytesToUtf8(bytes));
            case kRegDword:
                if (bytes.size() != 4) {
                    Fail("hex(4) must hold exactly four bytes");
                }
                return SettingsValue::Dword(static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                                            (static_cast<uint32_t>(bytes[2]) << 16) |
                                            (static_cast<uint32_t>(bytes[3]) << 24));
            default:
                return SettingsValue::Raw(type, std::move(bytes));
        }
    }

    // "41,00, 42,00" -> bytes; a trailing comma is allowed, as continued lines leave one.
    std::vector<uint8_t> ParseHexBytes(std::string_view list) const {
        std::vector<uint8_t> bytes;
        list = Trim(list, kSpacesAndTabs);
        if (list.empty()) {
            return bytes;
        }
        if (list.back() == ',') {
            list.remove_suffix(1);
        }
        size_t start = 0;
        while (start <= list.size()) {
            size_t comma = list.find(',', start);
            std::string_view piece =
                Trim(list.substr(start, comma == std::string_view::npos ? list.npos : comma - start), kSpacesAndTabs);
            std::optional<uint32_t> byte = piece.size() <= 2 ? ParseHex32(piece) : std::nullopt;
            if (!byte) {
                Fail("bad byte \"" + std::string(piece) + "\" in a hex list");
            }
            bytes.push_back(static_cast<uint8_t>(*byte));
            if (comma == std::string_view::npos) {
                break;
            }
            start = comma + 1;
        }
        return bytes;
    }

    std::string_view fileName_;
    SettingsRoot root_;
    SettingsHive hive_;
    std::vector<std::string_view> lines_;
    size_t lineIndex_ = 0;
    size_t errorLine_ = 0;
    std::optional<std::string> currentKey_;  // path of the section being read; none before it and after a deletion
    bool sawDeletion_ = false;
};

}  // namespace

SettingsHive ParseSettingsFile(std::span<const uint8_t> bytes, SettingsRoot root, std::string_view fileName) {
    return SettingsFileParser(fileName, root).Parse(bytes);
}

SettingsHive LoadSettingsFile(const std::filesystem::path& path, SettingsRoot root) {
    if (path.empty()) {
        return SettingsHive();
    }
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        if (error) {
            throw SettingsError(path.string() + ": " + error.message());
        }
        return SettingsHive();
    }
    std::vector<uint8_t> bytes;
    try {
        bytes = ReadFileBytes(path);
    } catch (const StreamError& e) {
        throw SettingsError(e.what());
    }
    return ParseSettingsFile(bytes, root, path.string());
}

// ---------------------------------------------------------------------------------------------------------------
// Writing the file

namespace {

std::string Quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

std::string HexList(std::string_view prefix, const std::vector<uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // Lines are wrapped near 80 columns as regedit wraps them, continued with a backslash.
    std::string out(prefix);
    size_t column = out.size();
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (column + 3 > 78) {
            out += "\\\n  ";
            column = 2;
        }
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
        column += 2;
        if (i + 1 < bytes.size()) {
            out += ',';
            ++column;
        }
    }
    return out;
}

std::string FormatValue(const std::string& name, const SettingsValue& value) {
    std::string head = (name.empty() ? std::string("@") : Quote(name)) + "=";
    switch (value.type) {
        case SettingsValueType::String:
            if (value.text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos) {
                return head + Quote(value.text);
            }
            return HexList(head + "hex(1):", Utf8ToUtf16LeBytes(value.text));
        case SettingsValueType::ExpandString:
            return HexList(head + "hex(2):", Utf8ToUtf16LeBytes(value.text));
        case SettingsValueType::Dword: {
            char digits[9];
            for (int i = 0; i < 8; ++i) {
                digits[i] = "0123456789abcdef"[(value.dword >> (28 - 4 * i)) & 0x0F];
            }
            digits[8] = '\0';
            return head + "dword:" + digits;
        }
        case SettingsValueType::Other:
            break;
    }
    if (value.registryType == kRegBinary) {
        return HexList(head + "hex:", value.bytes);
    }
    char type[16];
    std::snprintf(type, sizeof type, "hex(%x):", value.registryType);
    return HexList(head + type, value.bytes);
}

}  // namespace

std::string FormatSettingsFile(const SettingsHive& hive, SettingsRoot root) {
    std::string out(kHeader);
    out += "\n";
    // Parents before children, children in creation order, so the subkey order survives a round trip.
    const std::string rootName(SettingsRootName(root));
    hive.VisitKeys([&](const std::string& path, const std::vector<std::pair<std::string, SettingsValue>>& values) {
        if (path.empty() && values.empty()) {
            return;  // the root's own section only when it holds values
        }
        out += "\n[" + rootName + (path.empty() ? "" : "\\" + path) + "]\n";
        for (const auto& [name, value] : values) {
            out += FormatValue(name, value) + "\n";
        }
    });
    return out;
}

void WriteSettingsFile(const std::filesystem::path& path, const SettingsHive& hive, SettingsRoot root) {
    std::string text = FormatSettingsFile(hive, root);
    try {
        if (path.has_parent_path()) {
            std::filesystem::create_directories(path.parent_path());
        }
        WriteFileBytes(path, text.data(), text.size());
    } catch (const std::exception& e) {
        throw SettingsError(path.string() + ": " + e.what());
    }
}

}  // namespace revanto
