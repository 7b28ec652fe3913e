// Feeds outside bytes to the version-information reader: as a file image found by its own magic, as a PE file and
// as an ELF file (the magic forced, so that the fuzzer reaches the headers without having to find it), and as a
// bare VS_VERSIONINFO block. Whatever parses must also survive a trip through the writer with the same values.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/version_resource.h"

namespace {

using namespace revanto;

std::string AsciiLower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = char(c + 32);
        }
    }
    return s;
}

// The table the reader picks for a translation: the first whose key is its eight hex digits in either case.
const VersionBlock::StringTable* TableOf(const VersionBlock& block, VersionTranslation t) {
    for (const VersionBlock::StringTable& table : block.Tables()) {
        if (AsciiLower(Utf16ToUtf8(table.key)) == t.TableKey()) {
            return &table;
        }
    }
    return nullptr;
}

void RoundTrip(const VersionBlock& block) {
    const std::optional<VersionTranslation> t = block.FirstTranslation();
    if (!t) {
        return;
    }
    VersionBlockContent content;
    content.translation = *t;
    if (block.Fixed()) {
        content.fixed = *block.Fixed();
    }
    std::map<std::u16string, std::u16string> firstRaw;  // the first value of each name, as the reader answers
    std::map<std::string, std::string> expected;        // the same after the names went through UTF-8
    if (const VersionBlock::StringTable* table = TableOf(block, *t)) {
        for (const VersionBlock::StringEntry& s : table->strings) {
            if (block.StringValue(*t, s.name) != Utf16ToUtf8(firstRaw.emplace(s.name, s.value).first->second)) {
                std::abort();  // the lookup disagrees with the table it should have used
            }
            const std::string name = Utf16ToUtf8(s.name);
            if (name.empty()) {
                continue;
            }
            const std::string value = Utf16ToUtf8(s.value);
            expected.emplace(name, value);
            content.strings.emplace_back(name, value);
        }
    }
    std::vector<uint8_t> written;
    try {
        written = WriteVersionBlock(content);
    } catch (const std::length_error&) {
        return;  // a table near the 64 KiB limit can grow by the padding the writer adds
    }
    std::optional<VersionBlock> again = VersionBlock::Parse(written);
    if (!again || again->FirstTranslation() != t || again->Fixed() != content.fixed) {
        std::abort();
    }
    for (const auto& [name, value] : expected) {
        if (again->StringValue(*t, std::string_view(name)) != value) {
            std::abort();
        }
    }
}

void Check(const std::optional<std::vector<uint8_t>>& bytes) {
    if (!bytes) {
        return;
    }
    if (bytes->size() > 0xFFFF) {
        std::abort();  // never more than the format's 16-bit lengths can describe
    }
    if (std::optional<VersionBlock> block = VersionBlock::Parse(*bytes)) {
        RoundTrip(*block);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    Check(FindVersionBlock(input));
    if (size >= 4) {
        std::vector<uint8_t> copy(data, data + size);
        copy[0] = 'M';
        copy[1] = 'Z';
        Check(FindPeVersionBlock(copy));
        std::memcpy(copy.data(),
                    "\x7F"
                    "ELF",
                    4);
        Check(FindElfVersionBlock(copy));
    }
    Check(std::vector<uint8_t>(data, data + size));
    return 0;
}
