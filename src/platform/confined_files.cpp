/*
 * Carries out the operations declared in confined_files.h by opening every path relative to a held
 * folder descriptor. The first route is openat2 with RESOLVE_BENEATH and no symbolic links; once
 * the kernel refuses that call, a walk opens one component at a time with O_NOFOLLOW. Every
 * failure becomes a ConfinedFileError through Fail, which carries the errno value. Both
 * ReplaceFileAt overloads go through the Replace template, which writes a locked temporary beside
 * the target and renames it over the target; FolderNames::TemporariesOf and
 * RemoveAbandonedTemporary depend on that lock and on that naming. The only state shared across
 * calls is the noOpenat2 flag.
 */
#include "platform/confined_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/text.h"

namespace revanto {

namespace fs = std::filesystem;

namespace {

// `code` defaults to errno as read at the call site, before the message is built, so string work
// cannot change the reported reason; callers that make another system call first pass the errno
// they saved.
[[noreturn]] void Fail(std::string_view step, const fs::path& path, int code = errno) {
    throw ConfinedFileError(std::string(step) + " \"" + path.string() + "\": " + std::strerror(code), code);
}

// Set once openat2 turned out to be missing (an old kernel, or a sandbox that filters it): the walk serves then.
std::atomic<bool> noOpenat2{false};

// openat2 confined beneath `dirfd`; -1 with errno ENOSYS when the kernel cannot do it.
int OpenBeneath2(int dirfd, const char* relative, int flags, mode_t mode) {
    // Once the flag is set, every later call skips the system call. Relaxed order is enough: a
    // thread that still sees false only tries openat2 once more and then falls back.
    if (noOpenat2.load(std::memory_order_relaxed)) {
        errno = ENOSYS;
        return -1;
    }
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags);
    // openat2 rejects a nonzero mode unless a creating flag is given, so the mode is passed only
    // with O_CREAT.
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, dirfd, relative, &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    // A seccomp filter may answer EPERM rather than ENOSYS. Both are reported as ENOSYS so that
    // callers need only one test before taking the walk.
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
        noOpenat2.store(true, std::memory_order_relaxed);
        errno = ENOSYS;
    }
    return static_cast<int>(fd);
}

int OpenAt(int dirfd, const char* name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::openat(dirfd, name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The components of a relative path; "." and empty ones dropped. Throws for an absolute path or "..".
std::vector<std::string> Components(const fs::path& relative) {
    // An absolute path would ignore `dirfd`, so it is refused with EXDEV, the same code as a ".."
    // step.
    if (relative.is_absolute() || relative.has_root_name()) {
        Fail("open", relative, EXDEV);
    }
    std::vector<std::string> parts;
    // Iterating a path splits it on separators; for example "./a//b/" gives ".", "a", "b" and an
    // empty trailing element, so the result is {"a", "b"}.
    for (const fs::path& part : relative) {
        const std::string text = part.string();
        if (text.empty() || text == ".") {
            continue;
        }
        if (text == "..") {
            Fail("open", relative, EXDEV);
        }
        parts.push_back(text);
    }
    return parts;
}

// Opens one component of a folder without following it; a link gives ELOOP whatever the kernel says for it.
int OpenFolderComponent(int dirfd, const std::string& name) {
    // With O_DIRECTORY | O_NOFOLLOW the kernel reports a symbolic link as ENOTDIR. The fstatat
    // below tells a link from a plain file so that LeadsOutside sees ELOOP.
    const int fd = OpenAt(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOTDIR) {
        struct stat info {};
        if (::fstatat(dirfd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
            errno = ELOOP;
        } else {
            errno = ENOTDIR;
        }
    }
    return fd;
}

// Replace and TemporaryTarget must agree on this length, or the clean-up would no longer recognise
// the temporaries.
constexpr size_t kTemporarySuffixLength = 6;

// ".<name>.XXXXXX" as Replace names its temporary files: the name they were to replace, or nothing.
std::optional<std::string> TemporaryTarget(std::string_view entry) {
    // Nine bytes is the shortest match: a dot, a one-byte name, a dot and six suffix characters.
    // For ".Kadry.bpl.a1B2c3" (17 bytes) the byte at 17-7=10 is the dot, and the result is
    // substr(1, 9) = "Kadry.bpl".
    if (entry.size() < kTemporarySuffixLength + 3 || entry[0] != '.' ||
        entry[entry.size() - kTemporarySuffixLength - 1] != '.') {
        return std::nullopt;
    }
    const std::string_view suffix = entry.substr(entry.size() - kTemporarySuffixLength);
    const bool letters = std::all_of(suffix.begin(), suffix.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
    if (!letters) {
        return std::nullopt;
    }
    return std::string(entry.substr(1, entry.size() - kTemporarySuffixLength - 2));
}

std::string RandomSuffix(size_t length) {
    // These are the same 62 letters and digits that TemporaryTarget accepts as a suffix.
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::vector<uint8_t> random(length);
    RandomBytes(random);
    std::string text;
    for (uint8_t byte : random) {
        text += kLetters[byte % (sizeof kLetters - 1)];
    }
    return text;
}

// Reads `from` from its current position until EOF. The inner loop resumes short writes, and
// `temporary` only names the file in messages.
void CopyAll(int from, int to, const fs::path& temporary) {
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            Fail("read the source of", temporary);
        }
        if (got == 0) {
            return;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(to, buffer.data() + done, static_cast<size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR) {
                    continue;
                }
                Fail("write", temporary);
            }
            done += put;
        }
    }
}

void CheckSingleName(std::string_view name) {
    // A NUL byte would cut the name short at c_str(), and a slash would make it a path, so a
    // single component is checked here before any *at call.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        Fail("use the name", std::string(name), EINVAL);
    }
}

// Writes a new temporary file beside `name` with `fill`, then renames it over `name`.
template <typename Fill>
void Replace(const Folder& folder, std::string_view name, const ReplaceOptions& options, Fill&& fill) {
    CheckSingleName(name);
    const std::string target(name);
    const fs::path shown = folder.Path() / target;
    struct stat old {};
    // Only an existing regular file passes its permission bits (setuid, setgid and sticky
    // included) to the replacement; a missing name or a symbolic link gets NewFileMode.
    const bool keepMode =
        ::fstatat(folder.Fd(), target.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
    const mode_t mode = keepMode ? (old.st_mode & 07777) : options.NewFileMode;

    std::string temporary;
    UniqueFd file;
    for (int attempt = 0; attempt < 100 && !file; ++attempt) {
        temporary = "." + target + "." + RandomSuffix(kTemporarySuffixLength);
        // O_EXCL never reuses an existing entry, and mode 0600 keeps the partial contents private
        // until fchmod below sets the final mode.
        file.Reset(OpenAt(folder.Fd(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file && errno != EEXIST) {
            Fail("create a temporary file for", shown);
        }
        // Locked while it is written, so that the clean-up of another run tells it from an abandoned one. Between
        // the creation and the lock such a clean-up may have removed it: then another name is taken.
        if (file) {
            struct stat made {};
            if (::flock(file.Get(), LOCK_EX) != 0 || ::fstat(file.Get(), &made) != 0) {
                const int error = errno;
                ::unlinkat(folder.Fd(), temporary.c_str(), 0);
                Fail("lock a temporary file for", shown, error);
            }
            // A link count of zero means RemoveAbandonedTemporary unlinked the file before the
            // lock was taken; the descriptor is dropped and the loop tries a fresh name.
            if (made.st_nlink == 0) {
                file.Reset();
            }
        }
    }
    // Reached only after 100 names were already taken or removed before they could be locked.
    if (!file) {
        Fail("create a temporary file for", shown, EEXIST);
    }
    try {
        // `fill` may throw a ConfinedFileError of its own; the catch below removes the temporary
        // for that failure as well.
        fill(file.Get(), shown);
        if (::fchmod(file.Get(), mode) != 0) {
            Fail("set the mode of", shown);
        }
        // The bytes must be on the disk before the rename makes them the target, else a crash could leave it empty.
        if (options.Durable && ::fsync(file.Get()) != 0) {
            Fail("flush", shown);
        }
        if (!file.Close()) {
            Fail("close", shown);
        }
        // rename replaces `target` in one step, so readers see either the old file or the whole
        // new one, and a symbolic link at `target` is replaced as an entry, not followed.
        if (::renameat(folder.Fd(), temporary.c_str(), folder.Fd(), target.c_str()) != 0) {
            Fail("rename over", shown);
        }
    } catch (...) {
        ::unlinkat(folder.Fd(), temporary.c_str(), 0);
        // The original exception is rethrown, so the caller sees the failing step rather than any
        // unlink error.
        throw;
    }
    // The file is in place either way; the folder's flush only makes the rename last through a crash.
    if (options.Durable) {
        ::fsync(folder.Fd());
    }
}

}  // namespace

Folder Folder::Open(const fs::path& path) {
    // An empty path means the current directory.
    UniqueFd fd(OpenAt(AT_FDCWD, path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        Fail("open the folder", path);
    }
    return Folder(std::move(fd), path);
}

Folder Folder::OpenNoFollow(const fs::path& path) {
    UniqueFd fd(OpenAt(AT_FDCWD, path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        Fail("open the folder", path);
    }
    return Folder(std::move(fd), path);
}

Folder Folder::Duplicate() const {
    // F_DUPFD_CLOEXEC gives a separate descriptor, still closed on exec, that the new Folder owns
    // and closes independently of this one.
    UniqueFd fd(::fcntl(Fd(), F_DUPFD_CLOEXEC, 0));
    if (!fd) {
        Fail("duplicate the descriptor of", path_);
    }
    return Folder(std::move(fd), path_);
}

std::string WindowsEntryName(std::string_view name) {
    // Strips trailing blanks and dots: "Kadry.bpl. " gives "Kadry.bpl", while "..." or " " gives
    // an empty string.
    const size_t end = name.find_last_not_of(" .");
    return std::string(end == std::string_view::npos ? std::string_view() : name.substr(0, end + 1));
}

FolderNames::FolderNames(const Folder& folder) : folder_(folder.Path()) {
    // fdopendir takes over the descriptor it is given, and closedir closes it, so a duplicate is
    // used and the Folder keeps its own.
    const int listFd = ::fcntl(folder.Fd(), F_DUPFD_CLOEXEC, 0);
    if (listFd < 0) {
        Fail("read the folder", folder_);
    }
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
        const int error = errno;
        ::close(listFd);
        Fail("read the folder", folder_, error);
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            Add(std::string(name));
        }
    }
}

void FolderNames::Add(const std::string& name) {
    // An entry shaped like a temporary is still added to names_, so it can be resolved like any
    // other name.
    if (std::optional<std::string> target = TemporaryTarget(name)) {
        temporaries_.emplace(std::move(*target), name);
    }
    names_.push_back(name);
    folded_.emplace_back(FoldLetterCase(WindowsEntryName(name)), names_.size() - 1);
    // Appending breaks the order of folded_; the next Resolve sorts it again.
    sorted_ = false;
}

std::vector<std::string> FolderNames::TemporariesOf(std::string_view name) const {
    std::vector<std::string> found;
    const auto [begin, end] = temporaries_.equal_range(name);
    for (auto it = begin; it != end; ++it) {
        found.push_back(it->second);
    }
    return found;
}

bool RemoveAbandonedTemporary(const Folder& folder, const std::string& temporary) {
    CheckSingleName(temporary);
    const fs::path shown = folder.Path() / temporary;
    // O_NONBLOCK keeps the open of a FIFO planted under this name from hanging.
    UniqueFd file(OpenAt(folder.Fd(), temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        if (errno == ENOENT || errno == ELOOP) {
            return false;  // gone already, or a link: not ours
        }
        Fail("open", shown);
    }
    struct stat opened {};
    if (::fstat(file.Get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
        return false;
    }
    // LOCK_NB returns at once instead of waiting for a live writer to finish.
    if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0) {
        return false;  // its writer is alive
    }
    // The name must still be the file that was found free.
    struct stat named {};
    // Comparing device and inode shows whether the name was swapped between the open and this
    // point; the unlink below then removes only the file that was found unlocked.
    if (::fstatat(folder.Fd(), temporary.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != opened.st_dev ||
        named.st_ino != opened.st_ino) {
        return false;
    }
    if (::unlinkat(folder.Fd(), temporary.c_str(), 0) != 0) {
        Fail("remove", shown);
    }
    return true;
}

std::string FolderNames::Resolve(std::string_view name) const {
    if (!sorted_) {
        // Pairs sort by folded name first, and (key, 0) sorts before every pair with that key, so
        // lower_bound lands on the first candidate.
        std::sort(folded_.begin(), folded_.end());
        sorted_ = true;
    }
    const std::string wanted = WindowsEntryName(name);
    const std::string key = FoldLetterCase(wanted);
    auto first = std::lower_bound(folded_.begin(), folded_.end(), std::make_pair(key, size_t(0)));
    std::vector<const std::string*> matches;
    for (auto it = first; it != folded_.end() && it->first == key; ++it) {
        const std::string& candidate = names_[it->second];
        // A candidate spelled exactly like `name`, or like its trimmed form, wins at once, even
        // when other candidates fold to the same key.
        if (candidate == name || candidate == wanted) {
            return candidate;
        }
        matches.push_back(&candidate);
    }
    if (matches.size() > 1) {
        Fail("choose among several names matching", folder_ / std::string(name), EEXIST);
    }
    // With no match, the trimmed name in the caller's own letter case is what a new entry would be
    // called.
    return matches.empty() ? wanted : *matches.front();
}

namespace {

// The folder walk of NameMatching::Windows: each component resolved in its folder, opened without following it,
// made with `createMode` when missing.
Folder WalkAsWindows(const Folder& base, const std::vector<std::string>& parts, std::optional<mode_t> createMode,
                     const fs::path& shown) {
    Folder at = base.Duplicate();
    for (const std::string& part : parts) {
        // The folder is read again for each component, so each walk step costs time linear in that
        // folder's size.
        const std::string name = FolderNames(at).Resolve(part);
        // Resolve returns an empty name only for a component made entirely of blanks and dots,
        // which cannot name an entry.
        if (name.empty()) {
            Fail("open the folder", shown, ENOENT);
        }
        UniqueFd next(OpenFolderComponent(at.Fd(), name));
        if (!next && errno == ENOENT && createMode) {
            // The folder is made 0700, so it is never wider than asked while it is being opened;
            // only a folder this call made gets `createMode`.
            const bool made = ::mkdirat(at.Fd(), name.c_str(), 0700) == 0;
            if (!made && errno != EEXIST) {
                Fail("create the folder", shown);
            }
            next.Reset(OpenFolderComponent(at.Fd(), name));
            if (next && made && ::fchmod(next.Get(), *createMode) != 0) {
                Fail("set the mode of", shown);
            }
        }
        if (!next) {
            Fail("open the folder", shown);
        }
        // Each intermediate Folder owns its descriptor, and the assignment closes the previous
        // one.
        at = Folder(std::move(next), at.Path() / name);
    }
    return Folder(UniqueFd(::fcntl(at.Fd(), F_DUPFD_CLOEXEC, 0)), shown);
}

}  // namespace

Folder OpenFolderBeneath(const Folder& base, const fs::path& relative, std::optional<mode_t> createMode,
                         NameMatching matching) {
    std::vector<std::string> parts = Components(relative);
    const fs::path shown = base.Path() / relative;
    if (parts.empty()) {
        // An empty relative path or "." opens `base` itself, as a separate descriptor.
        return base.Duplicate();
    }
    if (matching == NameMatching::Windows) {
        return WalkAsWindows(base, parts, createMode, shown);
    }
    // The whole path at once where the kernel confines it; the walk when a folder is missing or openat2 is not
    // there.
    std::string joined;
    for (const std::string& part : parts) {
        joined += (joined.empty() ? "" : "/") + part;
    }
    UniqueFd fd(OpenBeneath2(base.Fd(), joined.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (fd) {
        return Folder(std::move(fd), shown);
    }
    // ENOENT with `createMode` falls through to the walk, which can create the missing folders;
    // any other error, such as ELOOP or EXDEV, is final.
    if (errno != ENOSYS && !(errno == ENOENT && createMode)) {
        Fail("open the folder", shown);
    }
    // The walk works on a duplicate, because Reset closes each step's descriptor and `base` must
    // stay open.
    UniqueFd at(::fcntl(base.Fd(), F_DUPFD_CLOEXEC, 0));
    if (!at) {
        Fail("open the folder", shown);
    }
    for (const std::string& part : parts) {
        int next = OpenFolderComponent(at.Get(), part);
        if (next < 0 && errno == ENOENT && createMode) {
            const bool made = ::mkdirat(at.Get(), part.c_str(), 0700) == 0;
            if (!made && errno != EEXIST) {
                Fail("create the folder", shown);
            }
            next = OpenFolderComponent(at.Get(), part);
            // A folder we have just made gets its mode whatever the umask; one another process made meanwhile
            // keeps its own.
            if (next >= 0 && made && ::fchmod(next, *createMode) != 0) {
                ::close(next);
                Fail("set the mode of", shown);
            }
        }
        if (next < 0) {
            Fail("open the folder", shown);
        }
        // Reset closes the parent's descriptor once the child is open; the child alone leads
        // onward.
        at.Reset(next);
    }
    return Folder(std::move(at), shown);
}

UniqueFd OpenFileBeneath(const Folder& base, const fs::path& relative, NameMatching matching) {
    std::vector<std::string> parts = Components(relative);
    const fs::path shown = base.Path() / relative;
    if (parts.empty()) {
        Fail("open", shown, EISDIR);
    }
    if (matching == NameMatching::Windows) {
        // The folder the Windows way, then the file's own name in it.
        fs::path folderPart;
        // All components but the last form the folder part; for "a/b/c.txt" that gives "a/b".
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            folderPart /= parts[i];
        }
        const Folder folder = OpenFolderBeneath(base, folderPart, std::nullopt, NameMatching::Windows);
        parts = {FolderNames(folder).Resolve(parts.back())};
        // The resolved last name is opened with exact matching inside a folder that was itself
        // reached the Windows way.
        return OpenFileBeneath(folder, parts.back());
    }
    // O_NONBLOCK: opening a FIFO must not hang; it is refused below like any other file that is not regular.
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    std::string joined;
    for (const std::string& part : parts) {
        joined += (joined.empty() ? "" : "/") + part;
    }
    UniqueFd fd(OpenBeneath2(base.Fd(), joined.c_str(), flags, 0));
    if (!fd && errno == ENOSYS) {
        fs::path folderPart;
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            folderPart /= parts[i];
        }
        // On the fallback the folders are walked component by component, and the file itself is
        // then opened with O_NOFOLLOW in the last one.
        const Folder folder = OpenFolderBeneath(base, folderPart);
        fd.Reset(OpenAt(folder.Fd(), parts.back().c_str(), flags));
    }
    if (!fd) {
        Fail("open", shown);
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) {
        Fail("open", shown);
    }
    if (!S_ISREG(info.st_mode)) {
        Fail("open", shown, EINVAL);
    }
    // O_NONBLOCK is cleared once the file is known to be regular, so later reads behave normally.
    const int status = ::fcntl(fd.Get(), F_GETFL);
    if (status >= 0) {
        ::fcntl(fd.Get(), F_SETFL, status & ~O_NONBLOCK);
    }
    return fd;
}

void WriteAllBytes(int fd, std::span<const uint8_t> bytes, const fs::path& shown) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            Fail("write", shown);
        }
        done += static_cast<size_t>(put);
    }
}

std::vector<uint8_t> ReadAllBytes(int fd, const fs::path& shown, size_t limit) {
    std::vector<uint8_t> bytes;
    // The 64 KiB buffer lives on the stack; the result grows only by what was read.
    uint8_t buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            Fail("read", shown);
        }
        if (got == 0) {
            return bytes;
        }
        // bytes.size() never exceeds `limit`, so the subtraction cannot wrap. For example, with
        // limit 10, 8 bytes held and 5 more read, 5 > 2 gives EFBIG.
        if (static_cast<size_t>(got) > limit - bytes.size()) {
            Fail("read", shown, EFBIG);
        }
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
}

bool ExistsAt(const Folder& folder, std::string_view name) {
    struct stat info {};
    // Any failure counts as absent, including permission errors; a dangling symbolic link counts
    // as existing.
    return ::fstatat(folder.Fd(), std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

void ReplaceFileAt(const Folder& folder, std::string_view name, int source, const ReplaceOptions& options) {
    Replace(folder, name, options, [source](int file, const fs::path& shown) { CopyAll(source, file, shown); });
}

void ReplaceFileAt(const Folder& folder, std::string_view name, std::span<const uint8_t> bytes,
                   const ReplaceOptions& options) {
    Replace(folder, name, options, [bytes](int file, const fs::path& shown) { WriteAllBytes(file, bytes, shown); });
}

Folder CreateFolderAt(const Folder& parent, std::string_view name, mode_t mode) {
    CheckSingleName(name);
    const std::string text(name);
    const fs::path shown = parent.Path() / text;
    // The folder is made 0700, so it stays private until its final mode is set; an existing name
    // fails here with EEXIST.
    if (::mkdirat(parent.Fd(), text.c_str(), 0700) != 0) {
        Fail("create the folder", shown);
    }
    UniqueFd fd(OpenFolderComponent(parent.Fd(), text));
    if (!fd) {
        Fail("open the folder", shown);
    }
    // 0700 is already what mkdirat asked for, so fchmod is called only for other modes.
    if (mode != 0700 && ::fchmod(fd.Get(), mode) != 0) {
        Fail("set the mode of", shown);
    }
    return Folder(std::move(fd), shown);
}

Folder CreatePrivateFolder(const Folder& parent, std::string_view prefix, const std::function<std::string()>& suffix) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        // `suffix` is called again on each try, so it must give a different name each time for the
        // retries to help.
        const std::string name = std::string(prefix) + suffix();
        const fs::path shown = parent.Path() / name;
        if (::mkdirat(parent.Fd(), name.c_str(), 0700) != 0) {
            if (errno == EEXIST) {
                continue;  // somebody's name, maybe planted: never ours
            }
            Fail("create the folder", shown);
        }
        UniqueFd fd(OpenFolderComponent(parent.Fd(), name));
        struct stat info {};
        if (!fd || ::fstat(fd.Get(), &info) != 0) {
            Fail("open the folder", shown);
        }
        // Only a folder of ours, private to us, is worked in; a swap between mkdir and open shows here.
        if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
            Fail("open the folder", shown, EPERM);
        }
        return Folder(std::move(fd), shown);
    }
    Fail("create a private folder in", parent.Path(), EEXIST);
}

std::optional<std::string> SharedFolderRisk(const Folder& folder) {
    struct stat info {};
    if (::fstat(folder.Fd(), &info) != 0) {
        return std::string("nie daje się sprawdzić: ") + std::strerror(errno);
    }
    if (!S_ISDIR(info.st_mode)) {
        return std::string("nie jest folderem");
    }
    // Root's folders are accepted. /tmp, for example, is owned by root with mode 1777; its sticky
    // bit is set, so the result is nothing.
    if (info.st_uid != ::geteuid() && info.st_uid != 0) {
        return "należy do innego użytkownika (uid " + std::to_string(info.st_uid) + ")";
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
        return std::string("mogą w nim zapisywać inni użytkownicy, a nie ma bitu sticky");
    }
    return std::nullopt;
}

void RandomBytes(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        // getrandom may return fewer bytes than asked, so the loop continues from where it
        // stopped. With flags 0 it waits until the system's random pool is ready.
        const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            Fail("read", "getrandom");
        }
        done += static_cast<size_t>(got);
    }
}

}  // namespace revanto
