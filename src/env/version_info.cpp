/*
 * Reads a file's version information into TkvFileVersionInfo and turns its text values into
 * numbers. GetInfo resets every value, then gets the raw block from the file or, for an empty name
 * or the running executable without one, builds it from the compiled-in build values through
 * OwnVersionContent and WriteVersionBlock. It then parses the block, keeps it with its first
 * translation, and fills the fields through ReadString and ReadInteger. ParseFileVersion and
 * ParseDecimalInt32 give 0 or nothing for any malformed text, so a bad file yields default values
 * rather than an exception.
 */
#include "env/version_info.h"

#include <limits>
#include <system_error>
#include <vector>

#include "revanto/build_info.h"

namespace revanto {

namespace {

bool AllDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The running executable: the updater lists itself by its own path, and a build without a ".kvversion" section
// still has its compiled-in values.
bool IsRunningExecutable(const std::filesystem::path& file) {
    std::error_code ec;
    // /proc/self/exe is the Linux link to the running program; a path that does not exist sets ec,
    // and the result is then false.
    return std::filesystem::equivalent(file, "/proc/self/exe", ec) && !ec;
}

uint16_t VersionWord(int32_t n) {
    // Clamps to what a uint16_t holds: -1 -> 0, 70000 -> 0xFFFF, 27 -> 27.
    return n < 0 ? 0 : n > 0xFFFF ? 0xFFFF : uint16_t(n);
}

}  // namespace

TkvVersionNumber ParseFileVersion(std::string_view text) {
    TkvVersionNumber v;
    int32_t* members[] = {&v.Major, &v.Minor, &v.Release, &v.Build};
    size_t filled = 0;
    size_t start = 0;
    // Stops after four pieces, so "1.2.3.4.5" never reads the fifth; after a trailing dot start
    // equals text.size(), giving one last empty piece that is skipped.
    while (filled < 4 && start <= text.size()) {
        size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            dot = text.size();
        }
        const std::string_view piece = text.substr(start, dot - start);
        start = dot + 1;
        if (piece.empty()) {
            continue;  // "3..1": the empty piece takes no place
        }
        // AllDigits comes first, so a sign is refused here even though ParseDecimalInt32 accepts
        // one: "+3" and "-3" give 0, and so does "4294967296", which overflows.
        std::optional<int32_t> n = AllDigits(piece) ? ParseDecimalInt32(piece) : std::nullopt;
        *members[filled++] = n.value_or(0);
    }
    return v;
}

std::optional<int32_t> ParseDecimalInt32(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (!AllDigits(text)) {
        return std::nullopt;
    }
    // Accumulated as a negative number, which reaches the one value more that int32 holds below zero.
    int64_t n = 0;
    for (char c : text) {
        // Example "2147483648": the loop reaches -2147483648, which fits; with a minus sign that
        // is the result, and without one the check below refuses it because it is below
        // -2147483647.
        n = n * 10 - (c - '0');
        if (n < int64_t(std::numeric_limits<int32_t>::min())) {
            return std::nullopt;
        }
    }
    if (!negative) {
        if (n < -int64_t(std::numeric_limits<int32_t>::max())) {
            return std::nullopt;
        }
        n = -n;
    }
    return int32_t(n);
}

VersionBlockContent OwnVersionContent() {
    VersionBlockContent c;
    c.translation = {0x0415, 1250};
    const TkvVersionNumber v = ParseFileVersion(build::kFileVersion);
    const auto binary =
        PackBinaryVersion(VersionWord(v.Major), VersionWord(v.Minor), VersionWord(v.Release), VersionWord(v.Build));
    c.fixed.fileVersionMs = c.fixed.productVersionMs = binary[0];
    c.fixed.fileVersionLs = c.fixed.productVersionLs = binary[1];
    c.fixed.fileFlags = 0;
    c.strings = {
        {"CompanyName", build::kCompanyName},
        {"FileDescription", ""},
        {"FileVersion", build::kFileVersion},
        {"InternalName", ""},
        {"LegalCopyright", ""},
        {"LegalTrademarks", ""},
        {"OriginalFilename", ""},
        {"ProductName", build::kProductName},
        {"ProductVersion", build::kDbVersion},
        {"Comments", ""},
        {"Sygnatura", build::kSignature},
    };
    return c;
}

bool TkvFileVersionInfo::GetInfo(const std::filesystem::path& file) {
    // Assigning a default object resets every field to its default, and block_ is dropped so
    // ReadInteger returns 0 if this call fails.
    Assign(TkvFileVersionInfo());
    block_.reset();

    std::optional<std::vector<uint8_t>> bytes;
    if (!file.empty()) {
        bytes = ReadVersionBlock(file);
    }
    // The compiled-in block stands in only when nothing was read, so an executable's own section
    // wins over the build values.
    if (!bytes && (file.empty() || IsRunningExecutable(file))) {
        bytes = WriteVersionBlock(OwnVersionContent());
    }
    if (!bytes) {
        return false;
    }
    std::optional<VersionBlock> block = VersionBlock::Parse(*bytes);
    std::optional<VersionTranslation> translation = block ? block->FirstTranslation() : std::nullopt;
    if (!translation) {
        return false;
    }
    block_ = std::move(block);
    translation_ = *translation;

    ProductName = ReadString("ProductName").value_or("");
    CompanyName = ReadString("CompanyName").value_or("");
    // The ASCII key is tried first; the Polish spelling is read only when it gives 0, so an absent
    // key, a non-number and a real "0" all fall through to it.
    WersjaLacznika = ReadInteger("Wersja lacznika");
    if (WersjaLacznika == 0) {
        WersjaLacznika = ReadInteger("Wersja łącznika");
    }
    WersjaBazy = ReadInteger("Wersja bazy");
    Sygnatura = ReadString("Sygnatura").value_or("");
    if (std::optional<std::string> version = ReadString("FileVersion")) {
        FileVersion = ParseFileVersion(*version);
    }
    // Only the flags come from the fixed file info; the numbers come from the "FileVersion" text above.
    if (const std::optional<FixedFileInfo>& fixed = block_->Fixed()) {
        Debug = (fixed->fileFlags & kVsFfDebug) != 0;
        Beta = (fixed->fileFlags & kVsFfPrerelease) != 0;
        Special = (fixed->fileFlags & kVsFfSpecialBuild) != 0;
        Private = (fixed->fileFlags & kVsFfPrivateBuild) != 0;
    }
    return true;
}

std::optional<std::string> TkvFileVersionInfo::ReadString(std::string_view name) const {
    if (!block_) {
        return std::nullopt;
    }
    return block_->StringValue(translation_, name);
}

int32_t TkvFileVersionInfo::ReadInteger(std::string_view key) const {
    std::optional<std::string> text = ReadString(key);
    // An absent value and a malformed one both give 0, e.g. "12a" -> 0.
    return text ? ParseDecimalInt32(*text).value_or(0) : 0;
}

std::string TkvFileVersionInfo::FileVersionString() const {
    std::string s = std::to_string(FileVersion.Major) + "." + std::to_string(FileVersion.Minor) + "." +
                    std::to_string(FileVersion.Release) + "." + std::to_string(FileVersion.Build);
    if (Debug) {
        s += " [Debug]";
    }
    if (Beta) {
        s += " [Beta]";
    }
    if (Special) {
        s += " [Special]";
    }
    if (Private) {
        s += " [Private]";
    }
    return s;
}

std::string TkvFileVersionInfo::ShortFileVersionString() const {
    return std::to_string(FileVersion.Major) + "." + std::to_string(FileVersion.Minor);
}

int TkvFileVersionInfo::Diff(const TkvVersionNumber& a, const TkvVersionNumber& b) {
    const int32_t left[] = {a.Major, a.Minor, a.Release, a.Build};
    const int32_t right[] = {b.Major, b.Minor, b.Release, b.Build};
    for (int i = 0; i < 4; ++i) {
        if (left[i] != right[i]) {
            return left[i] > right[i] ? 1 : -1;
        }
    }
    return 0;
}

void TkvFileVersionInfo::Assign(const TkvFileVersionInfo& other) {
    FileVersion = other.FileVersion;
    WersjaBazy = other.WersjaBazy;
    WersjaLacznika = other.WersjaLacznika;
    Debug = other.Debug;
    Beta = other.Beta;
    Special = other.Special;
    Private = other.Private;
    ProductName = other.ProductName;
    CompanyName = other.CompanyName;
    Sygnatura = other.Sygnatura;
}

}  // namespace revanto
