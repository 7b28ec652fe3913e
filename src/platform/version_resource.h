#pragma once
// Version information of program files: the VS_VERSIONINFO block that Windows keeps as a version resource.
// Korvena.exe and its modules are Windows PE files and carry the block in their resource section; our own update
// libraries are ELF shared objects and carry the same bytes in a section named ".kvversion".
//
// Everything here reads outside files: a damaged file (truncated, offsets out of range, a loop in the resource
// directory, absurd lengths, blocks that run past their parent) gives "no version information", never a crash,
// a hang or a read outside the bytes.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace revanto {

// The ELF section that holds the block in our own shared objects and executables.
inline constexpr const char* kVersionSectionName = ".kvversion";

// The fixed file info flags.
inline constexpr uint32_t kVsFfDebug = 0x01;
inline constexpr uint32_t kVsFfPrerelease = 0x02;
inline constexpr uint32_t kVsFfPatched = 0x04;
inline constexpr uint32_t kVsFfPrivateBuild = 0x08;
inline constexpr uint32_t kVsFfInfoInferred = 0x10;
inline constexpr uint32_t kVsFfSpecialBuild = 0x20;

// One language and code page pair, as the Translation list holds it (Polish, Windows-1250: 0x0415, 1250).
struct VersionTranslation {
    uint16_t language = 0;
    uint16_t codePage = 0;

    // The name of its string table: eight lower-case hex digits, language then code page ("041504e2").
    std::string TableKey() const;
    bool operator==(const VersionTranslation&) const = default;
};

// VS_FIXEDFILEINFO, present only when its signature is 0xFEEF04BD.
struct FixedFileInfo {
    uint32_t structVersion = 0x00010000;
    uint32_t fileVersionMs = 0;  // major << 16 | minor
    uint32_t fileVersionLs = 0;  // release << 16 | build
    uint32_t productVersionMs = 0;
    uint32_t productVersionLs = 0;
    uint32_t fileFlagsMask = 0x3F;
    uint32_t fileFlags = 0;
    uint32_t fileOs = 0x00040004;  // VOS_NT_WINDOWS32
    uint32_t fileType = 0x1;       // VFT_APP; 0x2 is VFT_DLL
    uint32_t fileSubtype = 0;
    uint32_t fileDateMs = 0;
    uint32_t fileDateLs = 0;

    bool operator==(const FixedFileInfo&) const = default;
};

// A parsed VS_VERSIONINFO block. Keys and values are held as UTF-16, as the block stores them.
class VersionBlock {
public:
    struct StringEntry {
        std::u16string name;
        std::u16string value;  // up to its first NUL
    };
    struct StringTable {
        std::u16string key;  // normally eight hex digits: language and code page
        std::vector<StringEntry> strings;
    };

    // Parses a block: the root "VS_VERSION_INFO" with its optional fixed file info, "StringFileInfo" with its
    // tables and "VarFileInfo" with "Translation". Returns nothing when the bytes are not a sound block: a length
    // that is too small or runs past its parent, a key without its terminating NUL, a wrong root key. Bytes after
    // the root's length are ignored (resource data is often padded). Children with unknown keys are skipped.
    static std::optional<VersionBlock> Parse(std::span<const uint8_t> bytes);

    // The fixed file info, when the block has one with the right signature.
    const std::optional<FixedFileInfo>& Fixed() const { return fixed_; }
    // Every pair of every "Translation" value, in order; empty when there is none.
    const std::vector<VersionTranslation>& Translations() const { return translations_; }
    std::optional<VersionTranslation> FirstTranslation() const;
    const std::vector<StringTable>& Tables() const { return tables_; }

    // The string value `name` of the table of `translation`, converted to UTF-8; nothing when there is no such
    // table or no such value. The table key is matched as hex digits without regard to letter case, the name
    // exactly (UTF-16 code unit by code unit). The first matching table and the first matching value win.
    std::optional<std::string> StringValue(VersionTranslation translation, std::u16string_view name) const;
    // The same with the name given in UTF-8 ("Wersja łącznika" is looked up as its UTF-16 form).
    std::optional<std::string> StringValue(VersionTranslation translation, std::string_view name) const;

private:
    std::optional<FixedFileInfo> fixed_;
    std::vector<VersionTranslation> translations_;
    std::vector<StringTable> tables_;
};

// Finds the VS_VERSIONINFO bytes of a file image held in memory: a PE file (PE32 or PE32+: the resource directory,
// type RT_VERSION (16), its first name or id, its first language) or an ELF file (32 or 64 bits, either byte order:
// the section ".kvversion"). Returns nothing for any other content or a damaged one. The returned bytes are not yet
// checked as a block: give them to VersionBlock::Parse.
std::optional<std::vector<uint8_t>> FindVersionBlock(std::span<const uint8_t> image);
std::optional<std::vector<uint8_t>> FindPeVersionBlock(std::span<const uint8_t> image);
std::optional<std::vector<uint8_t>> FindElfVersionBlock(std::span<const uint8_t> image);

// Files larger than this are not read at all: no program file of the product comes near it.
inline constexpr uint64_t kMaxVersionFileSize = uint64_t(1) << 30;

// The same for a file on disk, reading only the headers, tables and the block itself. Returns nothing when the
// file cannot be opened or read, is larger than kMaxVersionFileSize, or holds no version information. Never throws
// for a bad file (std::bad_alloc aside).
std::optional<std::vector<uint8_t>> ReadVersionBlock(const std::filesystem::path& file);

// What WriteVersionBlock puts into a block: the fixed file info, one string table for `translation` and a
// "Translation" value holding just that pair.
struct VersionBlockContent {
    VersionTranslation translation{0x0415, 1250};
    FixedFileInfo fixed;
    // Name and value, UTF-8, in the order they are written. Names must not be empty.
    std::vector<std::pair<std::string, std::string>> strings;
};

// Writes a VS_VERSIONINFO block as Windows' resource compiler lays it out (UTF-16LE keys and values, every child
// aligned to four bytes, string lengths in characters with the terminating NUL). Throws std::length_error when the
// block would not fit the 16-bit lengths of the format, std::invalid_argument for an empty name.
std::vector<uint8_t> WriteVersionBlock(const VersionBlockContent& content);

// Packs four version numbers into the two words of the fixed file info ("2.5.17.69" -> 0x00020005, 0x00110045).
std::array<uint32_t, 2> PackBinaryVersion(uint16_t major, uint16_t minor, uint16_t release, uint16_t build);

}  // namespace revanto
