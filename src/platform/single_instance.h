#pragma once
// The guard against a second running copy of the updater: an exclusive flock on "KvUpdate.exe.lock" in the user's
// runtime folder. The kernel releases the lock when the process ends, however it ends, so a crashed run never
// blocks the next one.

#include <filesystem>
#include <optional>
#include <string>

namespace revanto {

// The user's runtime folder for the updater's lock and socket: $KVUPDATE_RUNTIME_DIR when set and not empty (tests
// isolate themselves with it), else $XDG_RUNTIME_DIR when set, absolute and not empty, else /tmp/kvupdate-<uid>.
// The folder is not created here.
std::filesystem::path UserRuntimeDir();

class SingleInstanceGuard {
public:
    static constexpr const char* kLockFileName = "KvUpdate.exe.lock";

    // Tries to take the guard in `runtimeDir` (created, private to the user, when missing).
    explicit SingleInstanceGuard(const std::filesystem::path& runtimeDir = UserRuntimeDir());
    // Releases the guard.
    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

    // True when another process holds the guard: this copy must not run. False when this process holds it, and
    // also when the lock file could not be created (then the run goes on without a guard).
    bool AnotherIsRunning() const { return anotherIsRunning_; }
    // True when this process holds the lock.
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    bool anotherIsRunning_ = false;
};

// The message a second copy shows before it ends.
inline constexpr const char* kAlreadyRunningMessage = "Program \"Korvena - Revanto\" jest już uruchomiony.";

}  // namespace revanto
