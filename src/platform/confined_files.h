#pragma once
// Files and folders reached from a folder held open by its descriptor, never by the text of a path: the kernel
// refuses every symbolic link on the way and every step out of the folder (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS, or, on kernels without it, a walk that opens one component at a time with O_NOFOLLOW).
// Whatever another user plants or swaps in meanwhile, a write lands inside the folder or does not happen.
//
//   Folder install = Folder::Open(installDir);                          // the administrator's own path
//   Folder modules = OpenFolderBeneath(install, "Moduly", 0755);        // created when missing
//   ReplaceFileAt(modules, "Kadry.bpl", source.Get(), {.NewFileMode = 0644});

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace revanto {

// A confined file operation that failed. The message names the step, the path as the caller gave it and the
// system's reason; Code() is the errno value (ELOOP: a symbolic link on the way, EXDEV: a step out of the folder).
class ConfinedFileError : public std::runtime_error {
public:
    ConfinedFileError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
    int Code() const { return code_; }

private:
    int code_;
};

// True for the failures that mean the path would have left its folder: a symbolic link on the way (ELOOP) or a
// step out (EXDEV).
inline bool LeadsOutside(const ConfinedFileError& error) {
    return error.Code() == ELOOP || error.Code() == EXDEV;
}

// A folder held open. Path() is only what the folder was called when it was opened, for messages.
class Folder {
public:
    Folder() = default;
    Folder(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

    // Opens `path` as a folder. The path is the caller's own (the installation folder, a folder named on the
    // command line): links in it are followed as the system resolves them. Throws ConfinedFileError.
    static Folder Open(const std::filesystem::path& path);
    // Opens `path` as a folder whose last component must not be a symbolic link. Throws ConfinedFileError.
    static Folder OpenNoFollow(const std::filesystem::path& path);

    int Fd() const { return fd_.Get(); }
    bool IsOpen() const { return fd_.Valid(); }
    const std::filesystem::path& Path() const { return path_; }
    // A second descriptor of the same folder.
    Folder Duplicate() const;

private:
    UniqueFd fd_;
    std::filesystem::path path_;
};

// How a name is matched against what a folder holds.
enum class NameMatching {
    Exact,    // byte for byte, as this system does
    Windows,  // as Windows does, for names from packages made there: the letter case (FoldLetterCase) and trailing
              // blanks and dots do not count, so "Moduly\Kadry.BPL" finds the "Kadry.bpl" that is there
};

// The name Windows gives a new entry called `name`: without its trailing blanks and dots.
std::string WindowsEntryName(std::string_view name);

// A folder's names as Windows matches them, read once (linear in the folder's size), for many lookups in one folder.
class FolderNames {
public:
    // Reads the folder's entries. Throws ConfinedFileError.
    explicit FolderNames(const Folder& folder);

    // The entry `name` stands for under Windows matching: the one spelled exactly so, else the only one that
    // matches; WindowsEntryName(name) when none does (the name a new entry takes: the letter case of `name`).
    // Throws ConfinedFileError (EEXIST) when several entries match and none is spelled exactly so: which one
    // Windows would take cannot be told.
    std::string Resolve(std::string_view name) const;
    // An entry made after the folder was read.
    void Add(const std::string& name);
    // The entries, as read, that are named as ReplaceFileAt names the temporary file of a replacement of `name`
    // (".<name>.XXXXXX"): left behind by a writer that died, or being written right now.
    std::vector<std::string> TemporariesOf(std::string_view name) const;

private:
    std::filesystem::path folder_;
    std::vector<std::string> names_;
    std::multimap<std::string, std::string, std::less<>> temporaries_;  // by the name they were to replace
    // Folded name and index in names_, sorted by the first lookup after a change.
    mutable std::vector<std::pair<std::string, size_t>> folded_;
    mutable bool sorted_ = true;
};

// Opens the folder `relative` beneath `base` without following a symbolic link and without leaving `base`.
// `relative` is a relative path (an empty path or "." is `base` itself); a ".." component is refused (EXDEV). With
// `createMode`, missing folders are created with exactly that mode, whatever the umask. Throws ConfinedFileError
// (ELOOP for a symbolic link on the way, ENOTDIR for a file, ENOENT for a missing folder without `createMode`).
// With NameMatching::Windows each component is matched as FolderNames::Resolve does (and a folder made takes the
// component's own letter case).
Folder OpenFolderBeneath(const Folder& base, const std::filesystem::path& relative,
                         std::optional<mode_t> createMode = std::nullopt, NameMatching matching = NameMatching::Exact);

// Opens the regular file `relative` beneath `base` for reading, confined as above. Throws ConfinedFileError, also
// (EINVAL) when it is not a regular file; FIFOs and devices are never opened.
UniqueFd OpenFileBeneath(const Folder& base, const std::filesystem::path& relative,
                         NameMatching matching = NameMatching::Exact);

// Writes all of `bytes` to an open file, going on after short writes and interruptions. `shown` names the file in
// messages. Throws ConfinedFileError.
void WriteAllBytes(int fd, std::span<const uint8_t> bytes, const std::filesystem::path& shown);

// The bytes of an open file from its position to its end; at most `limit` bytes (more is an error, EFBIG). `shown`
// names the file in messages. Throws ConfinedFileError.
std::vector<uint8_t> ReadAllBytes(int fd, const std::filesystem::path& shown, size_t limit = size_t(1) << 30);

// True when `name` (one component) exists in `folder`, whatever it is; a symbolic link counts as existing and is
// not followed.
bool ExistsAt(const Folder& folder, std::string_view name);

struct ReplaceOptions {
    // The mode of a file that did not exist before; an existing regular file keeps its own mode.
    mode_t NewFileMode = 0644;
    // Flushes the file before the rename and the folder after it, so a crash leaves the old or the whole new file.
    // Unpacking into a fresh working folder does without.
    bool Durable = true;
};

// Replaces the file `name` (one component, no separator) of `folder` by the bytes of `source`, read from its
// position to its end, or by `bytes`: they go to a new temporary file created beside it with O_EXCL (".<name>.
// XXXXXX", locked while it is written), which is then renamed over `name`. A symbolic link at `name` is replaced, never
// followed; a file with other hard links gets a new inode, the other links keep the old bytes. Modes are set
// explicitly, whatever the umask. Throws ConfinedFileError naming the failing step; the temporary file is removed then
// and `name` is left as it was.
void ReplaceFileAt(const Folder& folder, std::string_view name, int source, const ReplaceOptions& options = {});
void ReplaceFileAt(const Folder& folder, std::string_view name, std::span<const uint8_t> bytes,
                   const ReplaceOptions& options = {});

// Removes the temporary file `temporary` of `folder` (see FolderNames::TemporariesOf) when its writer has died: every
// writer holds a lock on its temporary file until it is renamed, so a file nobody holds is abandoned. A file still
// being written, anything that is not a regular file, and a name that changed meanwhile are left alone. True when it
// was removed; throws ConfinedFileError when it could not be (the message names the system's reason).
bool RemoveAbandonedTemporary(const Folder& folder, const std::string& temporary);

// Creates the new folder `name` (one component) in `parent` with `mode` (exactly, whatever the umask) and opens it
// without following links. A name that already exists is an error (EEXIST): a fresh folder is never one somebody
// left or planted. Throws ConfinedFileError.
Folder CreateFolderAt(const Folder& parent, std::string_view name, mode_t mode = 0700);

// Creates a new folder named `prefix` + `suffix()` in `parent` with mode 0700, owned by this process's user, and
// opens it without following links; a name that is already taken is tried again with another suffix (up to 100
// times), so a name another user planted is never used. `suffix` is called for each try. Throws ConfinedFileError.
Folder CreatePrivateFolder(const Folder& parent, std::string_view prefix, const std::function<std::string()>& suffix);

// Why `folder` cannot hold this user's private working folders (a phrase in Polish, fit for a message: "może być
// zapisywany przez ..."), or nothing when it can: it must not be writable by group or others unless its sticky bit
// is set (else another user could rename our folder away and put theirs in its place), and it must belong to this
// user or to root.
std::optional<std::string> SharedFolderRisk(const Folder& folder);

// `count` random bytes from the system's random source (getrandom). Throws ConfinedFileError when it fails.
void RandomBytes(std::span<uint8_t> out);

}  // namespace revanto
