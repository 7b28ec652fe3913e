// runrevanto: the restarter of the updater after the updater has installed its own new version. The updater starts
// it without waiting, with one argument string, and closes. runrevanto waits until the updater has ended, puts the
// new updater executable in place and starts the updater again with the arguments it was given.
//
// runrevanto lies in the updater's folder:
//   KvUpdate      the updater
//   KvUpdate.new  the new updater, written by the updater's own update library into the folder its action 3
//                 receives: the installation folder. When the updater lies there too (as it always does on Windows),
//                 the file is beside it and is renamed over KvUpdate, which is atomic, so an interruption leaves
//                 either the old or the new program; it gets the old file's permission bits.
// An updater installed outside the installation folder (under /usr/lib, say) names that folder in the environment
// variable KVUPDATE_NEW_UPDATER_FOLDER when it starts runrevanto. When there is no KvUpdate.new beside the updater,
// the one in that folder is copied over KvUpdate (to a new file in the updater's folder, flushed, then renamed over
// it, keeping KvUpdate's permission bits: again the old or the whole new program, across file systems too) and then
// removed, so that the next start does not install it again. The variable is not passed on.
//
// The updater has ended when its single-instance lock ("KvUpdate.exe.lock" in the user's runtime folder) is free:
// the kernel releases it however the process ends. The runtime folder is used only when it passes the updater's own
// check (RuntimeFolder: a folder of this user, not a link, nobody else may write it), and the lock file is opened
// relative to it; a folder that fails the check ends runrevanto with its reason and status 1, nothing changed, since
// a lock in another user's folder tells nothing about the updater. runrevanto waits RUNREVANTO_WAIT_SECONDS
// (default 60); when the updater is still running then, nothing is replaced or started and the exit status is 1.
//
// The restart argument string ("wait=true   folder=X  runkey=Y  ") arrives in the environment variable
// KVUPDATE_RESTART_ARGUMENTS, readable only by this user, never on the command line, which every local user can
// read; runrevanto leaves it in its environment, so the updater it starts receives it the same way. Arguments on
// runrevanto's own command line, if any, are joined with blanks and split again at blanks, empty pieces dropped,
// and passed on as the updater's arguments.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/run_options.h"
#include "platform/atomic_file.h"
#include "platform/single_instance.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUpdaterName = "KvUpdate";
constexpr const char* kNewUpdaterName = "KvUpdate.new";
constexpr int kDefaultWaitSeconds = 60;
constexpr std::chrono::milliseconds kPollPause{100};

std::vector<std::string> SplitAtBlanks(int argc, char** argv) {
    std::vector<std::string> pieces;
    for (int i = 1; i < argc; ++i) {
        std::string piece;
        for (const char* c = argv[i];; ++c) {
            if (*c == ' ' || *c == '\0') {
                if (!piece.empty()) {
                    pieces.push_back(std::move(piece));
                    piece.clear();
                }
                if (*c == '\0') {
                    break;
                }
            } else {
                piece += *c;
            }
        }
    }
    return pieces;
}

int WaitSeconds() {
    const char* text = std::getenv("RUNREVANTO_WAIT_SECONDS");
    if (text == nullptr || *text == '\0') {
        return kDefaultWaitSeconds;
    }
    char* end = nullptr;
    const long seconds = std::strtol(text, &end, 10);
    return *end == '\0' && seconds >= 0 && seconds <= 3600 ? static_cast<int>(seconds) : kDefaultWaitSeconds;
}

enum class UpdaterState { Running, Ended, Refused };

// Ended once nobody holds the updater's lock (or there is no runtime folder or lock file at all); Refused, with the
// reason in `problem`, when the runtime folder fails the check.
UpdaterState LookAtUpdater(std::string& problem) {
    const revanto::RuntimeFolder folder = revanto::RuntimeFolder::Open(revanto::UserRuntimeDir(), false);
    if (folder.Refused()) {
        problem = folder.Problem();
        return UpdaterState::Refused;
    }
    if (!folder.Usable()) {
        return UpdaterState::Ended;  // no runtime folder: no updater ever took its lock there
    }
    const int fd = ::openat(folder.Fd(), revanto::SingleInstanceGuard::kLockFileName,
                            O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return errno == ENOENT ? UpdaterState::Ended : UpdaterState::Running;
    }
    struct stat info {};
    const bool free = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);  // releases the lock again at once: the updater we start takes it
    return free ? UpdaterState::Ended : UpdaterState::Running;
}

bool WaitForUpdater() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(WaitSeconds());
    for (;;) {
        std::string problem;
        const UpdaterState state = LookAtUpdater(problem);
        if (state == UpdaterState::Ended) {
            return true;
        }
        if (state == UpdaterState::Refused) {
            std::fprintf(stderr, "runrevanto: %s\n", problem.c_str());
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            std::fprintf(stderr, "runrevanto: the updater is still running; nothing was changed\n");
            return false;
        }
        std::this_thread::sleep_for(kPollPause);
    }
}

// Copies the KvUpdate.new of the folder named by KVUPDATE_NEW_UPDATER_FOLDER (when it names another absolute folder
// and the file is there) over KvUpdate, then removes it. True when there was nothing to do.
bool CopyNewUpdaterFromInstallation(const fs::path& folder) {
    const char* named = std::getenv(revanto::kNewUpdaterFolderVariable);
    if (named == nullptr || *named == '\0') {
        return true;
    }
    const fs::path installation(named);
    std::error_code error;
    if (!installation.is_absolute() || fs::equivalent(installation, folder, error)) {
        return true;
    }
    const fs::path fresh = installation / kNewUpdaterName;
    struct stat info {};
    if (::lstat(fresh.c_str(), &info) != 0) {
        return true;  // nothing prepared: the updater stays as it is
    }
    try {
        revanto::ReplaceFileAtomically(fresh, folder / kUpdaterName);
    } catch (const fs::filesystem_error& e) {
        std::fprintf(stderr, "runrevanto: cannot put %s in place: %s\n", fresh.c_str(), e.what());
        return false;
    }
    if (!fs::remove(fresh, error) && error) {
        // The new updater runs all the same; the file is merely copied again at the next self-update.
        std::fprintf(stderr, "runrevanto: cannot remove %s: %s\n", fresh.c_str(), error.message().c_str());
    }
    return true;
}

// Renames KvUpdate.new over KvUpdate with KvUpdate's permission bits (rwxr-xr-x when there is none yet); without one
// beside the updater, takes the installation folder's (CopyNewUpdaterFromInstallation).
bool PutNewUpdaterInPlace(const fs::path& folder) {
    const fs::path fresh = folder / kNewUpdaterName;
    const fs::path updater = folder / kUpdaterName;
    struct stat info {};
    if (::stat(fresh.c_str(), &info) != 0) {
        return CopyNewUpdaterFromInstallation(folder);
    }
    mode_t mode = 0755;
    if (::stat(updater.c_str(), &info) == 0) {
        mode = info.st_mode & 07777;
    }
    if (::chmod(fresh.c_str(), mode) != 0 || ::rename(fresh.c_str(), updater.c_str()) != 0) {
        std::fprintf(stderr, "runrevanto: cannot put %s in place: %s\n", fresh.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        std::fprintf(stderr, "runrevanto: cannot find its own folder\n");
        return 1;
    }
    const fs::path folder = self.parent_path();
    const std::vector<std::string> arguments = SplitAtBlanks(argc, argv);

    if (!WaitForUpdater()) {
        return 1;
    }
    if (!PutNewUpdaterInPlace(folder)) {
        return 1;
    }
    ::unsetenv(revanto::kNewUpdaterFolderVariable);

    const std::string updater = (folder / kUpdaterName).string();
    std::vector<char*> args;
    args.push_back(const_cast<char*>(updater.c_str()));
    for (const std::string& a : arguments) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    // The environment goes on unchanged: KVUPDATE_RESTART_ARGUMENTS with it.
    ::execv(updater.c_str(), args.data());
    std::fprintf(stderr, "runrevanto: cannot start %s: %s\n", updater.c_str(), std::strerror(errno));
    return 1;
}
