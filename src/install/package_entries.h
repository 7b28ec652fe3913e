#pragma once
// The entries of an update package: the plain data of the container is a run of (name length, name, data length,
// data) records, one per file the package carries. Names are Windows-1250 on disk and UTF-8 here.

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/stream.h"

namespace revanto {

class Folder;

// Bounds on what a package may hold, so a small hostile package cannot make the reader use unbounded memory or
// time: at most this many entries, and at most this many bytes of names in all.
inline constexpr size_t kMaxPackageEntries = 100000;
inline constexpr int64_t kMaxPackageNameBytes = int64_t(8) << 20;

// A damaged entry sequence or a refused entry name. The message names the entry (by its number from 1 and, where
// it could be read, its name) and what is wrong.
class EPackageEntryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One entry as it lies in the plain data.
struct PackageEntry {
    std::string name;  // UTF-8
    int64_t offset;    // where its data starts in the plain data
    int64_t size;      // bytes of data; 0 when the stored length is 0 or less
};

// Reads the plain data as its sequence of entries: entries are read while at least two bytes remain, so one
// trailing byte is ignored. Throws EPackageEntryError when a length field is cut short, a name length is below 0
// or runs past the end, the data runs past the end, or the package holds more than kMaxPackageEntries entries or
// kMaxPackageNameBytes bytes of names. Names are not checked here (see PackageEntryPath).
std::vector<PackageEntry> ReadPackageEntries(std::span<const uint8_t> plain);

// The path, relative to the package folder, that an entry name stands for; either slash separates folders
// ("sub\x.dll" is sub/x.dll). Throws EPackageEntryError for a name that is empty, absolute, carries a drive
// letter ("C:x"), has a ".." component or holds a NUL character: such a name could write outside the folder.
std::filesystem::path PackageEntryPath(const std::string& name);

// Writes each entry as a file in `folder`, which must exist; a repeated name overwrites the earlier file; no folder
// is created for a name; the entry kSignatureEntryName (the package's signature) is not written. Every name is
// checked, and every file's folder opened, before the first file is written. Folders are reached from the
// folder's descriptor without following symbolic links, and each file is written to a new temporary file and
// renamed over its name, so a link or hard link planted in the folder is replaced, never written through, and no
// write lands outside. Throws EPackageEntryError for a refused name, a missing folder or a link on the way,
// StreamError when a file cannot be written.
void WritePackageFiles(std::span<const uint8_t> plain, const std::vector<PackageEntry>& entries, const Folder& folder);
void WritePackageFiles(std::span<const uint8_t> plain, const std::vector<PackageEntry>& entries,
                       const std::filesystem::path& folder);

// Unpacks a whole package into `folder` (header included, a signature block at the end left out) in bounded memory:
// the plain data is never held whole. A first reading decodes the container and reads its entries without keeping
// their data, then every name is checked and every folder opened as WritePackageFiles does, so a damaged package or a
// refused name leaves the folder untouched; a second reading decodes it again and writes each file as its bytes
// come (a file of more than a mebibyte goes to its file through a socket to a thread that writes it, so no file is
// held whole either). Returns the entries read. Throws the container's errors (EMJFCompressionError and its kinds),
// EPackageEntryError, StreamError; every one carries a message fit to be shown inside a caller's own. The signature
// is not checked here (see VerifyPackageSignature).
std::vector<PackageEntry> UnpackPackage(std::span<const uint8_t> container, const Folder& folder);
std::vector<PackageEntry> UnpackPackage(Stream& container, const std::filesystem::path& folder);
std::vector<PackageEntry> UnpackPackage(std::span<const uint8_t> container, const std::filesystem::path& folder);

// Appends one entry to `out`: the name (UTF-8, stored in Windows-1250) and `size` bytes copied from `data` at its
// position. Throws EPackageEntryError when the name cannot be written in Windows-1250 or is longer, or the data
// larger, than a signed 32-bit length holds; StreamError when `data` ends early.
void WritePackageEntry(Stream& out, std::string_view name, Stream& data, int64_t size);
void WritePackageEntry(Stream& out, std::string_view name, std::span<const uint8_t> data);

}  // namespace revanto
