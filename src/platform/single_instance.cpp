/*
 * Finds the updater's runtime folder from the environment, opens and checks it through one
 * descriptor, and takes an exclusive flock on a lock file inside it. UserRuntimeDir only picks a
 * path. RuntimeFolder::Open turns that path into a descriptor that has passed the type, owner and
 * mode checks, or else into a refusal or a problem sentence for the user. SingleInstanceGuard
 * opens such a folder, creates the lock file with openat relative to the folder's descriptor, and
 * keeps only the lock file's descriptor. Each RuntimeFolder owns its descriptor and gives it up
 * only by move.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace revanto {

namespace {

// An unset variable and an empty one are treated alike, so an empty KVUPDATE_RUNTIME_DIR falls
// through to the next choice.
std::optional<std::string> NonEmptyVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

// O_NOFOLLOW makes the open fail on a symbolic link in the last component, and O_DIRECTORY makes
// it fail on anything that is not a folder; ClassifyUnopenable later tells these cases apart for
// the message.
int OpenFolder(const std::filesystem::path& dir) {
    return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Keeps the set-user, set-group and sticky bits along with the permissions, printed as four octal
// digits: 02755 gives "2755" and 0700 gives "0700".
std::string Octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string RefusalText(const std::filesystem::path& dir, const std::string& reason) {
    return "Folder roboczy programu \"" + dir.string() + "\" nie może być użyty: " + reason +
           ". Usuń go albo wskaż prywatny folder zmienną XDG_RUNTIME_DIR (właściciel: ten użytkownik, "
           "uprawnienia 0700).";
}

// Why an existing folder that could not be opened as a folder of ours is refused; empty when the lstat finds
// nothing wrong with it (then the failure was something else, such as a missing right to read it).
std::string ClassifyUnopenable(const std::filesystem::path& dir) {
    struct stat info {};
    // lstat rather than stat, so a symbolic link is described as itself; when even lstat fails,
    // the caller falls back to the open's own error.
    if (::lstat(dir.c_str(), &info) != 0) {
        return {};
    }
    if (S_ISLNK(info.st_mode)) {
        return "jest dowiązaniem symbolicznym";
    }
    if (!S_ISDIR(info.st_mode)) {
        return "nie jest folderem";
    }
    if (info.st_uid != ::geteuid()) {
        return "należy do innego użytkownika (uid " + std::to_string(info.st_uid) + ")";
    }
    return {};
}

}  // namespace

std::filesystem::path FallbackRuntimeDir() {
    return "/tmp/kvupdate-" + std::to_string(::geteuid());
}

std::filesystem::path UserRuntimeDir() {
    // Taken as it is, relative or not; only XDG_RUNTIME_DIR is checked for an absolute path.
    if (auto dir = NonEmptyVariable("KVUPDATE_RUNTIME_DIR")) {
        return *dir;
    }
    if (auto dir = NonEmptyVariable("XDG_RUNTIME_DIR"); dir && std::filesystem::path(*dir).is_absolute()) {
        return *dir;
    }
    return FallbackRuntimeDir();
}

RuntimeFolder RuntimeFolder::Open(const std::filesystem::path& dir, bool create) {
    // The paths are compared lexically: only a path spelled exactly as FallbackRuntimeDir() gets
    // the 0700 rule, and every other path gets the no-group-or-other-write rule.
    const Strictness strictness = dir == FallbackRuntimeDir() ? Strictness::Private : Strictness::NotWritable;
    return Open(dir, create, strictness);
}

RuntimeFolder RuntimeFolder::Open(const std::filesystem::path& dir, bool create, Strictness strictness) {
    RuntimeFolder folder;
    folder.path_ = dir;
    bool created = false;
    int fd = OpenFolder(dir);
    // errno is read right after the failed open. Only a folder that does not exist is created; a
    // link, a file or a denied access goes straight to the failure branch.
    if (fd < 0 && errno == ENOENT && create) {
        if (::mkdir(dir.c_str(), 0700) == 0) {
            created = true;
        }
        // Made by us, or by somebody else a moment ago (EEXIST): the check below tells which.
        fd = OpenFolder(dir);
    }
    if (fd < 0) {
        // Saved before ClassifyUnopenable, because its lstat may overwrite errno.
        const int error = errno;
        const std::string reason = ClassifyUnopenable(dir);
        // A classified reason makes the folder refused. Anything else, such as a denied search
        // right, leaves refused_ false, so Missing() is true and the caller may go on without a
        // guard.
        if (!reason.empty()) {
            folder.refused_ = true;
            folder.problem_ = RefusalText(dir, reason);
        } else {
            folder.problem_ =
                "Folder roboczy programu \"" + dir.string() + "\" jest niedostępny: " + std::strerror(error) + ".";
        }
        return folder;
    }

    struct stat info {};
    std::string reason;
    // Checked again on the opened descriptor, so the result describes the very folder that will be
    // used, whatever the path points at afterwards.
    if (::fstat(fd, &info) != 0) {
        reason = std::strerror(errno);
    } else if (!S_ISDIR(info.st_mode)) {
        reason = "nie jest folderem";
    } else if (info.st_uid != ::geteuid()) {
        reason = "należy do innego użytkownika (uid " + std::to_string(info.st_uid) + ")";
    } else {
        if (created && (info.st_mode & 07777) != 0700) {
            // Our own new folder, narrowed by the umask (0277 gives 0500): nobody else could have used it yet.
            if (::fchmod(fd, 0700) == 0) {
                // Updates the mode read by fstat so the check below sees 0700; if fchmod fails,
                // the old mode stays and a Private folder is refused.
                info.st_mode = (info.st_mode & ~07777) | 0700;
            }
        }
        const mode_t mode = info.st_mode & 07777;
        // Example: 0755 passes NotWritable but is refused as Private; 0775 and 0757 fail
        // NotWritable because of the group or other write bit.
        if (strictness == Strictness::Private && mode != 0700) {
            reason = "ma uprawnienia " + Octal(mode) + " zamiast 0700";
        } else if (strictness == Strictness::NotWritable && (mode & (S_IWGRP | S_IWOTH)) != 0) {
            reason = "inni użytkownicy mogą w nim zapisywać (uprawnienia " + Octal(mode) + ")";
        }
    }
    if (!reason.empty()) {
        ::close(fd);
        folder.refused_ = true;
        folder.problem_ = RefusalText(dir, reason);
        return folder;
    }
    folder.fd_ = fd;
    return folder;
}

// std::exchange leaves -1 in the moved-from object, so only one destructor closes the descriptor.
RuntimeFolder::RuntimeFolder(RuntimeFolder&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      refused_(other.refused_),
      problem_(std::move(other.problem_)) {}

RuntimeFolder& RuntimeFolder::operator=(RuntimeFolder&& other) noexcept {
    if (this != &other) {
        // The descriptor held before the assignment is closed first; overwriting it would lose it.
        if (fd_ >= 0) {
            ::close(fd_);
        }
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        refused_ = other.refused_;
        problem_ = std::move(other.problem_);
    }
    return *this;
}

RuntimeFolder::~RuntimeFolder() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::string RuntimeFolder::Reach(std::string_view name) const {
    // Built from the descriptor number, so the text is meaningful only while this object is alive
    // and Usable(); /proc/self/fd/<fd> resolves to whatever folder the descriptor refers to.
    return "/proc/self/fd/" + std::to_string(fd_) + "/" + std::string(name);
}

SingleInstanceGuard::SingleInstanceGuard(const std::filesystem::path& runtimeDir) {
    // The folder is local to the constructor: its descriptor is closed when the constructor ends,
    // and only the lock file's descriptor outlives it.
    const RuntimeFolder folder = RuntimeFolder::Open(runtimeDir, true);
    if (folder.Refused()) {
        refused_ = true;
        problem_ = folder.Problem();
        return;
    }
    // A missing folder that could not be made keeps its problem text, but AnotherIsRunning() and
    // Refused() both stay false.
    if (!folder.Usable()) {
        problem_ = folder.Problem();
        return;  // no guard, the run goes on
    }
    // Relative to the checked folder, never through a link; O_NONBLOCK so that nothing but a plain file can hold
    // the open up.
    fd_ = ::openat(folder.Fd(), kLockFileName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd_ < 0) {
        return;  // no guard, the run goes on
    }
    struct stat info {};
    // Something other than a regular file under the lock name, such as a folder or a FIFO, gives
    // no guard instead of a lock on it.
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    int result;
    // LOCK_NB makes a held lock fail at once instead of waiting; the call is retried only when a
    // signal interrupts it.
    do {
        result = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // Only EWOULDBLOCK means another holder; any other flock failure leaves the run unguarded,
        // with AnotherIsRunning() false.
        anotherIsRunning_ = errno == EWOULDBLOCK;
        ::close(fd_);
        fd_ = -1;
    }
}

SingleInstanceGuard::~SingleInstanceGuard() {
    if (fd_ >= 0) {
        ::close(fd_);  // releases the lock
    }
}

}  // namespace revanto
