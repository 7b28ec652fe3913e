#include "install/package_entries.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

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

namespace {

// The plain data of a package read in order from its pieces (one span, or what a container reader hands out).
class PlainCursor {
public:
    explicit PlainCursor(std::function<std::span<const uint8_t>()> next) : next_(std::move(next)) {}

    // The next bytes where they lie, at most `most`; empty at the end of the plain data.
    std::span<const uint8_t> Take(size_t most) {
        while (piece_.empty() && !ended_) {
            piece_ = next_();
            ended_ = piece_.empty();
        }
        const std::span<const uint8_t> taken = piece_.first(std::min(most, piece_.size()));
        piece_ = piece_.subspan(taken.size());
        position_ += static_cast<int64_t>(taken.size());
        return taken;
    }

    // Copies the next bytes, at most `count`; returns how many (fewer only at the end).
    size_t Read(uint8_t* out, size_t count) {
        size_t got = 0;
        while (got < count) {
            const std::span<const uint8_t> part = Take(count - got);
            if (part.empty()) {
                break;
            }
            std::copy(part.begin(), part.end(), out + got);
            got += part.size();
        }
        return got;
    }

    int64_t Position() const { return position_; }

private:
    std::function<std::span<const uint8_t>()> next_;
    std::span<const uint8_t> piece_;
    bool ended_ = false;
    int64_t position_ = 0;
};

// The entries of the plain data one at a time, with every check of ReadPackageEntries: the head of each entry is
// read by Next, its data by Data or SkipData before the next head.
class EntryCursor {
public:
    explicit EntryCursor(PlainCursor& plain) : plain_(plain) {}

    // Reads the next entry's head; false once fewer than two bytes are left. Throws EPackageEntryError.
    bool Next(PackageEntry& entry) {
        uint8_t field[4];
        const size_t got = plain_.Read(field, 4);
        if (got < 2) {
            return false;  // a single trailing byte is not an entry
        }
        const size_t index = count_;
        if (index == kMaxPackageEntries) {
            throw EPackageEntryError("The package holds more than " + std::to_string(kMaxPackageEntries) + " entries");
        }
        if (got < 4) {
            throw EPackageEntryError(Who(index) + ": the name length is cut short (" + std::to_string(got) +
                                     " bytes left)");
        }
        const int32_t nameLength = ReadI32(field);
        if (nameLength < 0) {
            throw EPackageEntryError(Who(index) + ": the name length " + std::to_string(nameLength) + " is below 0");
        }
        const auto pastTheEnd = [&](size_t left) {
            return EPackageEntryError(Who(index) + ": the name length " + std::to_string(nameLength) +
                                      " runs past the end of the package data (" + std::to_string(left) +
                                      " bytes left)");
        };
        nameBytes_ += nameLength;
        if (nameBytes_ > kMaxPackageNameBytes) {
            // Not kept: read past only to tell a name cut short from one too many.
            size_t passed = 0;
            while (passed < static_cast<size_t>(nameLength)) {
                const size_t part = plain_.Take(static_cast<size_t>(nameLength) - passed).size();
                if (part == 0) {
                    throw pastTheEnd(passed);
                }
                passed += part;
            }
            throw EPackageEntryError("The names of the package's entries hold more than " +
                                     std::to_string(kMaxPackageNameBytes) + " bytes");
        }
        std::string stored(static_cast<size_t>(nameLength), '\0');
        const size_t nameGot = plain_.Read(reinterpret_cast<uint8_t*>(stored.data()), stored.size());
        if (nameGot < stored.size()) {
            throw pastTheEnd(nameGot);
        }
        std::string name = Cp1250ToUtf8(stored);
        const size_t lengthGot = plain_.Read(field, 4);
        if (lengthGot < 4) {
            throw EPackageEntryError(Who(index, name) + ": the data length is cut short (" +
                                     std::to_string(lengthGot) + " bytes left)");
        }
        dataLength_ = ReadI32(field);
        left_ = std::max<int32_t>(dataLength_, 0);  // 0 or less: an empty file
        taken_ = 0;
        ++count_;
        entry = {std::move(name), plain_.Position(), left_};
        name_ = entry.name;
        return true;
    }

    // The next piece of the current entry's data, where it lies, at most `most` bytes; empty once it is all read.
    // Throws EPackageEntryError when the plain data ends first.
    std::span<const uint8_t> Data(size_t most = SIZE_MAX) {
        if (left_ == 0) {
            return {};
        }
        const std::span<const uint8_t> part = plain_.Take(std::min(most, static_cast<size_t>(left_)));
        if (part.empty()) {
            throw EPackageEntryError(Who(count_ - 1, name_) + ": the data length " + std::to_string(dataLength_) +
                                     " runs past the end of the package data (" + std::to_string(taken_) +
                                     " bytes left)");
        }
        left_ -= static_cast<int64_t>(part.size());
        taken_ += static_cast<int64_t>(part.size());
        return part;
    }

    void SkipData() {
        while (!Data().empty()) {
        }
    }

private:
    PlainCursor& plain_;
    size_t count_ = 0;
    int64_t nameBytes_ = 0;
    std::string name_;         // of the current entry, for messages
    int32_t dataLength_ = 0;   // as stored
    int64_t left_ = 0;         // data bytes of the current entry not read yet
    int64_t taken_ = 0;        // data bytes read
};

std::vector<PackageEntry> ReadEntries(PlainCursor& plain) {
    EntryCursor cursor(plain);
    std::vector<PackageEntry> entries;
    PackageEntry entry;
    while (cursor.Next(entry)) {
        cursor.SkipData();
        entries.push_back(std::move(entry));
    }
    return entries;
}

PlainCursor OnePiece(std::span<const uint8_t> plain) {
    return PlainCursor([plain, given = false]() mutable {
        if (given) {
            return std::span<const uint8_t>();
        }
        given = true;
        return plain;
    });
}

}  // namespace

std::vector<PackageEntry> ReadPackageEntries(std::span<const uint8_t> plain) {
    PlainCursor cursor = OnePiece(plain);
    return ReadEntries(cursor);
}

fs::path PackageEntryPath(const std::string& name) {
    return EntryPath(name, "Package entry name \"" + ShownName(name) + "\"");
}

namespace {

// Where each entry's file goes: its folder (null for an entry that is not written) and its name there.
struct Target {
    const Folder* folder = nullptr;
    std::string name;
};

// A folder of the package folder with its names as Windows matches them, the entries of the package added.
struct TargetFolder {
    Folder opened;
    FolderNames names;                                   // what the folder held before
    std::unordered_map<std::string, std::string> given;  // folded name -> the name given to an entry of the package
};

struct Targets {
    // By relative path as Windows matches it (letter case and trailing blanks and dots folded), each opened once.
    std::map<std::string, TargetFolder> folders;
    std::vector<Target> files;  // one per entry
};

// The key of a relative folder path under Windows matching.
std::string WindowsPathKey(const fs::path& relative) {
    std::string key;
    for (const fs::path& part : relative) {
        key += FoldLetterCase(WindowsEntryName(part.string()));
        key += '/';
    }
    return key;
}

// Checks every name (and, with `plainSize`, that every entry's data lies in plain data of that size) and opens the
// folder of every file before the first file is written: a refused name leaves the folder untouched. Folders are
// reached from the package folder's descriptor without following a link, so nothing planted in the folder can lead
// a write outside it. Throws EPackageEntryError.
Targets PrepareTargets(const std::vector<PackageEntry>& entries, const Folder& folder,
                       std::optional<int64_t> plainSize = std::nullopt) {
    Targets targets;
    targets.files.resize(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const PackageEntry& entry = entries[i];
        if (entry.name == kSignatureEntryName) {
            continue;  // the package's signature, not a file of the update
        }
        if (plainSize && (entry.offset < 0 || entry.size < 0 || entry.offset > *plainSize ||
                          entry.size > *plainSize - entry.offset)) {
            throw EPackageEntryError(Who(i, entry.name) + ": the data lies outside the package data");
        }
        const std::string who = Who(i, entry.name);
        const fs::path relative = EntryPath(entry.name, who);
        const std::string parent = relative.parent_path().string();
        // Names are matched as Windows matches them, as the package was made there: "Moduly\Kadry.BPL" and
        // "moduly\kadry.bpl" are one file, written under the first spelling, holding the last entry's bytes.
        const std::string key = WindowsPathKey(relative.parent_path());
        auto found = targets.folders.find(key);
        if (found == targets.folders.end()) {
            try {
                Folder opened = OpenFolderBeneath(folder, relative.parent_path(), std::nullopt, NameMatching::Windows);
                FolderNames names(opened);
                found = targets.folders.emplace(key, TargetFolder{std::move(opened), std::move(names)}).first;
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
        TargetFolder& target = found->second;
        const std::string fileName = relative.filename().string();
        auto [given, isNew] = target.given.try_emplace(FoldLetterCase(WindowsEntryName(fileName)));
        if (isNew) {
            try {
                given->second = target.names.Resolve(fileName);
            } catch (const ConfinedFileError&) {
                throw EPackageEntryError(who + ": several files of the folder match the name");
            }
        }
        targets.files[i] = Target{&target.opened, given->second};
    }
    return targets;
}

constexpr ReplaceOptions kUnpackedFile{.NewFileMode = 0644, .Durable = false};

// Each file replaces whatever lies at its name: a link or a hard link is replaced, never written through.
void WriteFile(const Target& target, std::span<const uint8_t> bytes, size_t index, const std::string& name) {
    try {
        ReplaceFileAt(*target.folder, target.name, bytes, kUnpackedFile);
    } catch (const ConfinedFileError& e) {
        throw StreamError(Who(index, name) + ": " + e.what());
    }
}

// Entries up to this size are gathered and written at once; larger ones are written while they are decoded.
constexpr int64_t kGatheredEntry = int64_t(1) << 20;

// Writes the rest of the current entry (`first` already taken) through a socket to a thread that writes the file,
// so that an entry of any size takes no more memory than the socket's buffer. Throws StreamError.
void StreamFile(const Target& target, std::span<const uint8_t> first, EntryCursor& entries, size_t index,
                const std::string& name) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        throw StreamError(Who(index, name) + ": cannot make a socket pair: " + std::strerror(errno));
    }
    UniqueFd reading(pair[0]);
    UniqueFd writing(pair[1]);
    std::exception_ptr writeError;
    std::thread writer([&] {
        try {
            ReplaceFileAt(*target.folder, target.name, reading.Get(), kUnpackedFile);
        } catch (...) {
            writeError = std::current_exception();
        }
        reading.Reset();  // a failed write stops the sending (EPIPE)
    });
    // Joins the writer on every way out; the sending side is closed first, so it sees the end of the bytes. (The
    // bytes cannot fail to decode here: the first reading has decoded them all.)
    struct Join {
        std::thread& thread;
        UniqueFd& fd;
        ~Join() {
            fd.Reset();
            if (thread.joinable()) {
                thread.join();
            }
        }
    } join{writer, writing};
    bool sent = true;
    for (std::span<const uint8_t> piece = first; sent && !piece.empty(); piece = entries.Data()) {
        while (!piece.empty()) {
            const ssize_t put = ::send(writing.Get(), piece.data(), piece.size(), MSG_NOSIGNAL);
            if (put < 0) {
                if (errno == EINTR) {
                    continue;
                }
                sent = false;  // the writer has stopped; its error tells why
                break;
            }
            piece = piece.subspan(static_cast<size_t>(put));
        }
    }
    writing.Reset();
    writer.join();
    if (writeError) {
        try {
            std::rethrow_exception(writeError);
        } catch (const ConfinedFileError& e) {
            throw StreamError(Who(index, name) + ": " + e.what());
        }
    }
    if (!sent) {
        throw StreamError(Who(index, name) + ": the file could not be written");
    }
}

}  // namespace

void WritePackageFiles(std::span<const uint8_t> plain, const std::vector<PackageEntry>& entries, const Folder& folder) {
    const Targets targets = PrepareTargets(entries, folder, static_cast<int64_t>(plain.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        if (targets.files[i].folder != nullptr) {
            const PackageEntry& entry = entries[i];
            WriteFile(targets.files[i],
                      plain.subspan(static_cast<size_t>(entry.offset), static_cast<size_t>(entry.size)), i, entry.name);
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
    // A signature block at the end is the package's own, not an entry of the update.
    const std::span<const uint8_t> content = container.first(UnsignedLength(container));
    // First the whole container is decoded and its entries read (their data is not kept), then every name is
    // checked and every folder opened: nothing is written unless all of it is sound.
    std::vector<PackageEntry> entries;
    {
        TMJFContainerReader plain(content);
        PlainCursor cursor([&plain] { return plain.Next(); });
        entries = ReadEntries(cursor);
    }
    const Targets targets = PrepareTargets(entries, folder);
    // Then it is decoded again, and each file written as its bytes come, a piece at a time.
    TMJFContainerReader plain(content);
    PlainCursor cursor([&plain] { return plain.Next(); });
    EntryCursor reader(cursor);
    std::vector<uint8_t> gathered;
    for (size_t i = 0; i < entries.size(); ++i) {
        PackageEntry entry;
        if (!reader.Next(entry) || entry.name != entries[i].name || entry.size != entries[i].size) {
            throw EPackageEntryError(Who(i) + ": the package changed while it was read");
        }
        const Target& target = targets.files[i];
        if (target.folder == nullptr) {
            reader.SkipData();
            continue;
        }
        const std::span<const uint8_t> first = reader.Data();
        if (static_cast<int64_t>(first.size()) == entry.size) {
            WriteFile(target, first, i, entry.name);  // in one piece: written from where it lies
        } else if (entry.size <= kGatheredEntry) {
            gathered.assign(first.begin(), first.end());
            for (auto piece = reader.Data(); !piece.empty(); piece = reader.Data()) {
                gathered.insert(gathered.end(), piece.begin(), piece.end());
            }
            WriteFile(target, gathered, i, entry.name);
        } else {
            StreamFile(target, first, reader, i, entry.name);
        }
    }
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
