#pragma once
// The updater's runtime folder and the guard against a second running copy of the updater.
//
// The runtime folder holds the single-instance lock "KvUpdate.exe.lock" and the wait-application socket. Whoever
// controls that folder controls both: another local user who owns it could hold the lock (every start would say
// "already running"), plant a symbolic link where the lock file goes, or listen on the socket in the wait
// application's place. So the folder is used only after it has been opened (O_DIRECTORY|O_NOFOLLOW) and checked on
// that descriptor (fstat), and the files in it are reached relative to the descriptor, never through the path
// again. A folder that fails the check is refused with a message, never replaced by another one: a private folder
// of a made-up name would not be found by the next copy of the updater or by runrevanto, so the guard would stop
// guarding without anybody noticing.
//
// The guard is an exclusive flock on the lock file. The kernel releases the lock when the process ends, however it
// ends, so a crashed run never blocks the next one.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace revanto {

// The user's runtime folder for the updater's lock and socket: $KVUPDATE_RUNTIME_DIR when set and not empty (tests
// and the demo isolate themselves with it), else $XDG_RUNTIME_DIR when set, absolute and not empty, else the
// fallback /tmp/kvupdate-<uid>. The folder is neither created nor checked here (see RuntimeFolder).
std::filesystem::path UserRuntimeDir();
// The fallback /tmp/kvupdate-<effective uid>.
std::filesystem::path FallbackRuntimeDir();

// An opened and checked runtime folder. The rule the folder must meet:
//   - a directory, not a symbolic link (the last component is opened with O_NOFOLLOW), owned by this process's
//     effective user;
//   - the fallback folder in /tmp (FallbackRuntimeDir) has mode 0700 exactly, as XDG_RUNTIME_DIR must;
//   - a folder named by KVUPDATE_RUNTIME_DIR or XDG_RUNTIME_DIR, which whoever started the process chose, must not
//     be writable by the group or by others (a 0755 folder made by `mkdir -p` in a private place is fine).
class RuntimeFolder {
public:
    enum class Strictness {
        Private,      // mode 0700 exactly
        NotWritable,  // no write bit for group or others
    };

    // Opens `dir`. With `create` a missing folder is made (mode 0700 whatever the umask); a folder that another
    // user makes at the same moment is then found by the check. `strictness` defaults to what the folder is:
    // Private for FallbackRuntimeDir(), NotWritable for any other.
    static RuntimeFolder Open(const std::filesystem::path& dir, bool create);
    static RuntimeFolder Open(const std::filesystem::path& dir, bool create, Strictness strictness);

    RuntimeFolder(RuntimeFolder&& other) noexcept;
    RuntimeFolder& operator=(RuntimeFolder&& other) noexcept;
    RuntimeFolder(const RuntimeFolder&) = delete;
    RuntimeFolder& operator=(const RuntimeFolder&) = delete;
    ~RuntimeFolder();

    // The folder is open, checked, and may be used.
    bool Usable() const { return fd_ >= 0; }
    // The folder exists but must not be used (another owner, a symbolic link, not a folder, a wrong mode). Problem()
    // then says why, for the user.
    bool Refused() const { return refused_; }
    // The folder does not exist (and was not to be created) or could not be opened or created for another reason.
    bool Missing() const { return fd_ < 0 && !refused_; }
    // Why the folder is not usable: a whole sentence naming the folder, empty when it is usable.
    const std::string& Problem() const { return problem_; }

    const std::filesystem::path& Path() const { return path_; }
    // The descriptor of the checked folder (O_DIRECTORY|O_CLOEXEC), -1 when not usable. Owned by this object.
    int Fd() const { return fd_; }
    // A path that reaches `name` inside the checked folder through this process's descriptor
    // ("/proc/self/fd/<fd>/<name>"), for calls that take only a path, such as bind and connect of a Unix-domain
    // socket. It stays on the checked folder even when the folder's own path is changed meanwhile.
    std::string Reach(std::string_view name) const;

private:
    RuntimeFolder() = default;

    std::filesystem::path path_;
    int fd_ = -1;
    bool refused_ = false;
    std::string problem_;
};

class SingleInstanceGuard {
public:
    static constexpr const char* kLockFileName = "KvUpdate.exe.lock";

    // Tries to take the guard in `runtimeDir`, which is opened as RuntimeFolder::Open(runtimeDir, true) describes.
    // The lock file is created (0600) relative to the checked folder and never through a symbolic link.
    explicit SingleInstanceGuard(const std::filesystem::path& runtimeDir = UserRuntimeDir());
    // Releases the guard.
    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

    // True when another process holds the guard: this copy must not run. False when this process holds it, and
    // also when the lock file could not be created for a reason other than an unsafe folder (then the run goes on
    // without a guard, as with a named mutex that cannot be created).
    bool AnotherIsRunning() const { return anotherIsRunning_; }
    // True when this process holds the lock.
    bool Held() const { return fd_ >= 0; }
    // True when the runtime folder exists but must not be used: this copy must not run either, and shows
    // Problem() instead, since a guard in a folder another user controls guards nothing.
    bool Refused() const { return refused_; }
    const std::string& Problem() const { return problem_; }

private:
    int fd_ = -1;
    bool anotherIsRunning_ = false;
    bool refused_ = false;
    std::string problem_;
};

// The message a second copy shows before it ends.
inline constexpr const char* kAlreadyRunningMessage = "Program \"Korvena - Revanto\" jest już uruchomiony.";

}  // namespace revanto
