#include "install/package_entries.h"

#include <algorithm>
#include <climits>
#include <system_error>

#include "install/lzrw1.h"
#include "platform/codepage.h"

namespace revanto {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kWriteChunk = 32768;

int32_t ReadI32(const uint8_t* p) {
    return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

void PutI32(uint8_t* p, int32_t value) {
    const auto v = static_cast<uint32_t>(value);
    for (int k = 0; k < 4; ++k) {
        p[k] = uint8_t(v >> (8 * k));
    }
}

// A name as it may appear in a one-line message: control characters (a damaged name can hold any byte) become "?".
std::string Printable(std::string_view name) {
    std::string out(name);
    std::replace_if(
        out.begin(), out.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }, '?');
    return out;
}

std::string Who(size_t index, std::string_view name) {
    return "Package entry " + std::to_string(index + 1) + " (\"" + Printable(name) + "\")";
}

std::string Who(size_t index) {
    return "Package entry " + std::to_string(index + 1);
}

// The checks of PackageEntryPath, with `who` naming the entry in the message.
fs::path EntryPath(const std::string& name, const std::string& who) {
    auto refuse = [&](const std::string& why) { throw EPackageEntryError(who + ": " + why); };
    if (name.empty()) {
        refuse("the name is empty");
    }
    if (name.find('\0') != std::string::npos) {
        refuse("the name holds a NUL character");
    }
    if (name[0] == '/' || name[0] == '\\') {
        refuse("the name is an absolute path");
    }
    const auto first = static_cast<unsigned char>(name[0]);
    if (name.size() >= 2 && name[1] == ':' && ((first | 0x20) >= 'a' && (first | 0x20) <= 'z')) {
        refuse("the name carries a drive letter");
    }
    fs::path path;
    size_t start = 0;
    for (;;) {
        const size_t end = name.find_first_of("/\\", start);
        const std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part == "..") {
            refuse("the name leads outside the package folder");
        }
        if (end == std::string::npos) {
            if (part.empty()) {
                refuse("the name ends in a folder separator and names no file");
            }
            path /= part;
            break;
        }
        if (!part.empty()) {  // "a\\b" is a\b, as Windows reads it
            path /= part;
        }
        start = end + 1;
    }
    return path;
}

// True when `path` (already resolved) is `root` or lies below it.
bool Inside(const fs::path& root, const fs::path& path) {
    const fs::path rel = path.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
}

// Resolves where a file of the package folder really lands and refuses a place outside `root` (a symbolic link in
// the folder could lead anywhere). Throws EPackageEntryError.
fs::path ResolveTarget(const fs::path& root, const fs::path& relative, const std::string& who) {
    const fs::path target = root / relative;
    std::error_code ec;
    const fs::path parent = fs::canonical(target.parent_path(), ec);
    if (ec || !fs::is_directory(parent)) {
        throw EPackageEntryError(who + ": the folder \"" + relative.parent_path().string() +
                                 "\" does not exist in the package folder");
    }
    if (!Inside(root, parent)) {
        throw EPackageEntryError(who + ": a symbolic link leads the name outside the package folder");
    }
    // The file itself may be a link, also one to a file that does not exist yet (which opening would create), or a
    // chain of links: follow them by hand, since weakly_canonical stops at the first name that does not exist.
    fs::path at = target;
    for (int hops = 0; fs::is_symlink(fs::symlink_status(at, ec)); ++hops) {
        const fs::path link = fs::read_symlink(at, ec);
        if (ec || hops == 40) {
            throw EPackageEntryError(who + ": the symbolic link \"" + relative.string() + "\" cannot be followed");
        }
        at = link.is_absolute() ? link : at.parent_path() / link;
    }
    if (at != target) {
        const fs::path resolved = fs::weakly_canonical(at, ec);
        if (ec || !Inside(root, resolved)) {
            throw EPackageEntryError(who + ": a symbolic link leads the name outside the package folder");
        }
    }
    return target;
}

}  // namespace

std::vector<PackageEntry> ReadPackageEntries(std::span<const uint8_t> plain) {
    std::vector<PackageEntry> entries;
    const int64_t size = static_cast<int64_t>(plain.size());
    int64_t at = 0;
    // A single trailing byte is not an entry.
    while (size - at >= 2) {
        const size_t index = entries.size();
        if (size - at < 4) {
            throw EPackageEntryError(Who(index) + ": the name length is cut short (" + std::to_string(size - at) +
                                     " bytes left)");
        }
        const int32_t nameLength = ReadI32(plain.data() + at);
        at += 4;
        if (nameLength < 0) {
            throw EPackageEntryError(Who(index) + ": the name length " + std::to_string(nameLength) + " is below 0");
        }
        if (nameLength > size - at) {
            throw EPackageEntryError(Who(index) + ": the name length " + std::to_string(nameLength) +
                                     " runs past the end of the package data (" + std::to_string(size - at) +
                                     " bytes left)");
        }
        std::string name = Cp1250ToUtf8(
            std::string_view(reinterpret_cast<const char*>(plain.data() + at), static_cast<size_t>(nameLength)));
        at += nameLength;
        if (size - at < 4) {
            throw EPackageEntryError(Who(index, name) + ": the data length is cut short (" + std::to_string(size - at) +
                                     " bytes left)");
        }
        const int32_t dataLength = ReadI32(plain.data() + at);
        at += 4;
        const int64_t dataSize = std::max<int32_t>(dataLength, 0);  // 0 or less: an empty file
        if (dataSize > size - at) {
            throw EPackageEntryError(Who(index, name) + ": the data length " + std::to_string(dataLength) +
                                     " runs past the end of the package data (" + std::to_string(size - at) +
                                     " bytes left)");
        }
        entries.push_back({std::move(name), at, dataSize});
        at += dataSize;
    }
    return entries;
}

fs::path PackageEntryPath(const std::string& name) {
    return EntryPath(name, "Package entry name \"" + Printable(name) + "\"");
}

void WritePackageFiles(std::span<const uint8_t> plain, const std::vector<PackageEntry>& entries,
                       const fs::path& folder) {
    std::error_code ec;
    const fs::path root = fs::canonical(folder, ec);
    if (ec || !fs::is_directory(root)) {
        throw EPackageEntryError("The package folder \"" + folder.string() + "\" does not exist");
    }
    // Every name is checked before the first file is written: a refused name leaves the folder untouched. Writing
    // files changes no folder and no link, so the places found here stay valid while the files are written.
    std::vector<fs::path> targets;
    targets.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string who = Who(i, entries[i].name);
        targets.push_back(ResolveTarget(root, EntryPath(entries[i].name, who), who));
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        const PackageEntry& entry = entries[i];
        if (entry.offset < 0 || entry.size < 0 || entry.offset > static_cast<int64_t>(plain.size()) ||
            entry.size > static_cast<int64_t>(plain.size()) - entry.offset) {
            throw EPackageEntryError(Who(i, entry.name) + ": the data lies outside the package data");
        }
        FileStream file(targets[i], FileStream::Mode::Create);
        for (int64_t done = 0; done < entry.size;) {
            const int64_t part = std::min(kWriteChunk, entry.size - done);
            file.WriteBuffer(plain.data() + entry.offset + done, part);
            done += part;
        }
    }
}

std::vector<PackageEntry> UnpackPackage(Stream& container, const fs::path& folder) {
    TMJFlzwr1 decompressor;
    MemoryStream plain;
    decompressor.DecompressStream(container, 0, plain, true);
    std::vector<PackageEntry> entries = ReadPackageEntries(plain.Data());
    WritePackageFiles(plain.Data(), entries, folder);
    return entries;
}

std::vector<PackageEntry> UnpackPackage(std::span<const uint8_t> container, const fs::path& folder) {
    TMJFlzwr1 decompressor;
    MemoryStream plain;
    decompressor.DecompressContainer(container, plain);
    std::vector<PackageEntry> entries = ReadPackageEntries(plain.Data());
    WritePackageFiles(plain.Data(), entries, folder);
    return entries;
}

void WritePackageEntry(Stream& out, std::string_view name, Stream& data, int64_t size) {
    const std::string stored = Utf8ToCp1250(name);
    if (Cp1250ToUtf8(stored) != name) {
        throw EPackageEntryError("Package entry name \"" + Printable(name) + "\" cannot be written in Windows-1250");
    }
    if (stored.size() > size_t(INT32_MAX)) {
        throw EPackageEntryError("Package entry name of " + std::to_string(stored.size()) + " bytes is too long");
    }
    if (size < 0 || size > INT32_MAX) {
        throw EPackageEntryError("Package entry \"" + Printable(name) + "\": " + std::to_string(size) +
                                 " bytes do not fit a package entry");
    }
    uint8_t length[4];
    PutI32(length, static_cast<int32_t>(stored.size()));
    out.WriteBuffer(length, 4);
    out.WriteBuffer(stored.data(), static_cast<int64_t>(stored.size()));
    PutI32(length, static_cast<int32_t>(size));
    out.WriteBuffer(length, 4);
    if (size > 0) {  // a count of 0 would copy the whole source
        out.CopyFrom(data, size);
    }
}

void WritePackageEntry(Stream& out, std::string_view name, std::span<const uint8_t> data) {
    ViewStream view(data.data(), static_cast<int64_t>(data.size()));
    WritePackageEntry(out, name, view, static_cast<int64_t>(data.size()));
}

}  // namespace revanto
