#pragma once
// What is installed at which version: the values read from one file's version information.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/version_resource.h"

namespace revanto {

// A version quadruple. Also the first member of a catalogue entry, so one comparison serves both.
struct TkvVersionNumber {
    int32_t Major = 0;
    int32_t Minor = 0;
    int32_t Release = 0;
    int32_t Build = 0;

    bool operator==(const TkvVersionNumber&) const = default;
};

// "3.1.0.27" -> 3, 1, 0, 27. The text is split at every "."; empty pieces take no place; the first four pieces go to
// Major, Minor, Release, Build; a piece of digits only is read in decimal, any other piece (a blank, a comma, a
// number beyond 32 bits) gives 0. "3..1" -> 3, 1, 0, 0; "3, 1, 0, 27" -> 0, 0, 0, 0; "1.2.3.4.5" -> 1, 2, 3, 4.
TkvVersionNumber ParseFileVersion(std::string_view text);

// A strict decimal integer: an optional sign and digits, nothing else, within 32 bits. Nothing otherwise.
std::optional<int32_t> ParseDecimalInt32(std::string_view text);

// The values of one file's version information.
class TkvFileVersionInfo {
public:
    TkvVersionNumber FileVersion;
    int32_t WersjaBazy = 0;      // "Wersja bazy": the database version the item belongs to
    int32_t WersjaLacznika = 0;  // "Wersja lacznika" or "Wersja łącznika": the connector version
    bool Debug = false;          // VS_FF_DEBUG
    bool Beta = false;           // VS_FF_PRERELEASE
    bool Special = false;        // VS_FF_SPECIALBUILD
    bool Private = false;        // VS_FF_PRIVATEBUILD
    std::string ProductName;
    std::string CompanyName;
    std::string Sygnatura;  // the product signature that names the item in the catalogue and in lock rows

    virtual ~TkvFileVersionInfo() = default;

    // Reads the version information of `file` (a PE file's version resource, an ELF file's ".kvversion" section).
    // Every value is reset first. An empty name, and the path of the running executable when that file carries no
    // version information of its own, give the updater's own compiled-in values. True when the block and its
    // translation list were read, even if some values are absent; false when there is no version information or
    // the file cannot be read (the values then stay at their defaults). Never throws for a bad file.
    bool GetInfo(const std::filesystem::path& file);

    // The string value `key` (UTF-8; looked up as UTF-16) of the current translation, as a decimal integer; 0 when
    // absent or not an integer (see ParseDecimalInt32). Reads the block of the last successful GetInfo; 0 before.
    int32_t ReadInteger(std::string_view key) const;

    // "2.5.17.69", then " [Debug]", " [Beta]", " [Special]", " [Private]" for each flag that is set.
    std::string FileVersionString() const;
    // "2.5".
    std::string ShortFileVersionString() const;

    // 1 when a is greater at the first differing member (Major, Minor, Release, Build, compared as signed), -1 when
    // it is smaller, 0 when all four are equal.
    static int Diff(const TkvVersionNumber& a, const TkvVersionNumber& b);

    // Copies every value (not the block kept for ReadInteger).
    void Assign(const TkvFileVersionInfo& other);

private:
    std::optional<std::string> ReadString(std::string_view name) const;

    std::optional<VersionBlock> block_;
    VersionTranslation translation_;
};

// The content of the updater's own version information, as the compiled-in values give it: one string table for
// Polish, Windows-1250 ("041504E2"), with CompanyName, ProductName, FileVersion, ProductVersion and Sygnatura and
// the other usual names empty; no flag set.
VersionBlockContent OwnVersionContent();

}  // namespace revanto
