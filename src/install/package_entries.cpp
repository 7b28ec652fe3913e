#include "install/package_entries.h"

#include <algorithm>
#include <climits>
#include <system_error>

#include <map>

#include "install/lzrw1.h"
#include "install/package_signature.h"
#include "platform/codepage.h"
#include "platform/coding.h"
#include "platform/confined_files.h"
#include "platform/text.h"

namespace revanto {

namespace fs = std::filesystem;

namespace {

int32_t ReadI32(const uint8_t* p) {
    return static_cast<int32_t>(DecodeFixed32(p));
}

std::string Who(size_t index, std::string_view name) {
    return "Package entry " + std::to_string(index + 1) + " (\"" + ShownName(name) + "\")";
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

}  // namespace

std::vector<PackageEntry> ReadPackageEntries(std::span<const uint8_t> plain) {
    std::vector<PackageEntry> entries;
    const int64_t size = static_cast<int64_t>(plain.size());
    int64_t at = 0;
    // A single trailing byte is not an entry.
    int64_t nameBytes = 0;
    while (size - at >= 2) {
        const size_t index = entries.size();
        if (index == kMaxPackageEntries) {
            throw EPackageEntryError("The package holds more than " + std::to_string(kMaxPackageEntries) + " entries");
        }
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
        nameBytes += nameLength;
        if (nameBytes > kMaxPackageNameBytes) {
            throw EPackageEntryError("The names of the package's entries hold more than " +
                                     std::to_string(kMaxPackageNameBytes) + " bytes");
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
    return EntryPath(name, "Package entry name \"" + ShownName(name) + "\"");
}

void WritePackageFiles(std::span<const uint8_t> plain, const std::vector<PackageEntry>& entries, const Folder& folder) {
    // Every name is checked, and the folder of every file opened, before the first file is written: a refused name
    // leaves the folder untouched. Folders are reached from the package folder's descriptor without following a
    // link, and each file replaces whatever lies at its name (a link or a hard link is replaced, never written
    // through), so nothing planted in the folder can lead a write outside it.
    struct Target {
        const Folder* folder;
        std::string name;
    };
    std::map<std::string, Folder> folders;
    std::vector<Target> targets(entries.size(), Target{nullptr, {}});
    for (size_t i = 0; i < entries.size(); ++i) {
        const PackageEntry& entry = entries[i];
        if (entry.name == kSignatureEntryName) {
            continue;  // the package's signature, not a file of the update
        }
        if (entry.offset < 0 || entry.size < 0 || entry.offset > static_cast<int64_t>(plain.size()) ||
            entry.size > static_cast<int64_t>(plain.size()) - entry.offset) {
            throw EPackageEntryError(Who(i, entry.name) + ": the data lies outside the package data");
        }
        const std::string who = Who(i, entry.name);
        const fs::path relative = EntryPath(entry.name, who);
        const std::string parent = relative.parent_path().string();
        auto found = folders.find(parent);
        if (found == folders.end()) {
            try {
                found = folders.emplace(parent, OpenFolderBeneath(folder, relative.parent_path())).first;
            } catch (const ConfinedFileError& e) {
                if (e.Code() == ELOOP || e.Code() == EXDEV) {
                    throw EPackageEntryError(who +
                                             ": the name's folder is reached through a symbolic link, which "
                                             "is never followed");
                }
                throw EPackageEntryError(who + ": the folder \"" + ShownName(parent) +
                                         "\" does not exist in the package folder");
            }
        }
        targets[i] = Target{&found->second, relative.filename().string()};
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        if (targets[i].folder == nullptr) {
            continue;
        }
        const PackageEntry& entry = entries[i];
        try {
            ReplaceFileAt(*targets[i].folder, targets[i].name,
                          plain.subspan(static_cast<size_t>(entry.offset), static_cast<size_t>(entry.size)),
                          {.NewFileMode = 0644, .Durable = false});
        } catch (const ConfinedFileError& e) {
            throw StreamError(Who(i, entry.name) + ": " + e.what());
        }
    }
}

void WritePackageFiles(std::span<const uint8_t> plain, const std::vector<PackageEntry>& entries,
                       const fs::path& folder) {
    Folder opened;
    try {
        opened = Folder::Open(folder);
    } catch (const ConfinedFileError&) {
        throw EPackageEntryError("The package folder \"" + folder.string() + "\" does not exist");
    }
    WritePackageFiles(plain, entries, opened);
}

std::vector<PackageEntry> UnpackPackage(std::span<const uint8_t> container, const Folder& folder) {
    TMJFlzwr1 decompressor;
    MemoryStream plain;
    // A signature block at the end is the package's own, not an entry of the update.
    decompressor.DecompressContainer(container.first(UnsignedLength(container)), plain);
    std::vector<PackageEntry> entries = ReadPackageEntries(plain.Data());
    WritePackageFiles(plain.Data(), entries, folder);
    return entries;
}

std::vector<PackageEntry> UnpackPackage(std::span<const uint8_t> container, const fs::path& folder) {
    Folder opened;
    try {
        opened = Folder::Open(folder);
    } catch (const ConfinedFileError&) {
        throw EPackageEntryError("The package folder \"" + folder.string() + "\" does not exist");
    }
    return UnpackPackage(container, opened);
}

std::vector<PackageEntry> UnpackPackage(Stream& container, const fs::path& folder) {
    MemoryStream bytes;
    container.SetPosition(0);
    bytes.CopyFrom(container, container.Size());
    return UnpackPackage(std::span<const uint8_t>(bytes.Data()), folder);
}

void WritePackageEntry(Stream& out, std::string_view name, Stream& data, int64_t size) {
    const std::string stored = Utf8ToCp1250(name);
    if (Cp1250ToUtf8(stored) != name) {
        throw EPackageEntryError("Package entry name \"" + ShownName(name) + "\" cannot be written in Windows-1250");
    }
    if (stored.size() > size_t(INT32_MAX)) {
        throw EPackageEntryError("Package entry name of " + std::to_string(stored.size()) + " bytes is too long");
    }
    if (size < 0 || size > INT32_MAX) {
        throw EPackageEntryError("Package entry \"" + ShownName(name) + "\": " + std::to_string(size) +
                                 " bytes do not fit a package entry");
    }
    uint8_t length[4];
    EncodeFixed32(length, static_cast<uint32_t>(stored.size()));
    out.WriteBuffer(length, 4);
    out.WriteBuffer(stored.data(), static_cast<int64_t>(stored.size()));
    EncodeFixed32(length, static_cast<uint32_t>(size));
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
