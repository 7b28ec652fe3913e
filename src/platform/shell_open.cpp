/*
 * Starts programs on Linux detached from the caller: a double fork with a new session, so the
 * program is not the caller's child, with standard streams on /dev/null and an environment built
 * from the caller's plus replacements. A close-on-exec pipe brings an errno back when the exec or
 * the second fork fails, so the caller learns whether the program started. StartProgram accepts
 * only absolute paths. OpenDocument hands a regular file to an opener, such as the xdg-open that
 * DesktopOpener locates.
 */
#include "platform/shell_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace revanto {

namespace {

// The environment of the started program: ours without the names that `additions` replaces, then the additions.
std::vector<std::string> ChildEnvironment(const EnvironmentAdditions& additions) {
    std::vector<std::string> entries;
    // environ may be null. An entry's name runs up to its first '=' (the whole text when there is
    // none) and is compared exactly, with letter case mattering.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [added, value] : additions) {
            // Replaced variables are dropped here; their new values are appended after all kept
            // entries, in the order of `additions`.
            replaced = replaced || name == added;
        }
        if (!replaced) {
            entries.emplace_back(entry);
        }
    }
    for (const auto& [name, value] : additions) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

bool StartDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                   const EnvironmentAdditions& environment) {
    // Everything the children need is prepared here: after fork only async-signal-safe calls are allowed.
    const std::string file = program.string();
    std::vector<std::string> texts;
    texts.push_back(file);
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& t : texts) {
        // argv and envp point into the buffers of texts and environmentTexts, which must stay
        // unchanged until the exec; the forked copies see the same memory layout.
        argv.push_back(t.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environmentTexts = ChildEnvironment(environment);
    std::vector<char*> envp;
    for (std::string& e : environmentTexts) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    // O_CLOEXEC closes this descriptor on exec, while the dup2 copies on 0, 1 and 2 do not carry
    // the flag and stay open.
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) {
        return false;
    }
    // The grandchild reports a failed exec through this pipe; a successful exec closes it (close-on-exec).
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ::close(devNull);
        return false;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        // The middle process: a new session, then the grandchild, then gone, so the program is nobody's child.
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::dup2(devNull, 0);
            ::dup2(devNull, 1);
            ::dup2(devNull, 2);
            ::execve(file.c_str(), argv.data(), envp.data());
            // errno is saved before write, which may change it.
            const int error = errno;
            [[maybe_unused]] ssize_t n = ::write(report[1], &error, sizeof error);
            ::_exit(127);
        }
        // A failed second fork is reported the same way; the middle process exits with 0 in either
        // case, and that status is not examined.
        if (grandchild < 0) {
            const int error = errno;
            [[maybe_unused]] ssize_t n = ::write(report[1], &error, sizeof error);
        }
        ::_exit(0);
    }
    ::close(devNull);
    ::close(report[1]);
    bool started = false;
    // When the first fork fails (child < 0), nothing is waited for and the result stays false.
    if (child > 0) {
        int status = 0;
        // This reaps the middle process, which exits right after the second fork, so it does not
        // remain a zombie; waits interrupted by signals are retried.
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        int error = 0;
        ssize_t n;
        do {
            // read returns 0 only once every write end is closed: the parent's above, the middle
            // process's at its exit, and the grandchild's by a successful exec. Receiving bytes
            // means an errno was sent; its value is not used further.
            n = ::read(report[0], &error, sizeof error);
        } while (n < 0 && errno == EINTR);
        started = n == 0;
    }
    ::close(report[0]);
    return started;
}

}  // namespace

bool StartProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                  const EnvironmentAdditions& environment) {
    // execve does not search PATH, so only absolute paths are accepted, and a relative one is
    // refused without starting anything.
    if (!program.is_absolute()) {
        return false;
    }
    return StartDetached(program, arguments, environment);
}

std::filesystem::path DesktopOpener() {
    for (const char* candidate : {"/usr/local/bin/xdg-open", "/usr/bin/xdg-open", "/bin/xdg-open"}) {
        // The first executable candidate wins; access checks with the real user and group IDs.
        if (::access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    // The fallback is returned even when it is not executable; the exec then fails and
    // StartProgram returns false.
    return "/usr/bin/xdg-open";
}

bool OpenDocument(const std::filesystem::path& document, const std::filesystem::path& opener) {
    struct stat info {};
    // lstat does not follow links, so a symbolic link (even to a regular file), a directory or a
    // missing path returns false without starting the opener.
    if (::lstat(document.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    // The document is passed as one argument to execve with no shell involved, so spaces in its
    // path are not split.
    return StartProgram(opener, {document.string()});
}

}  // namespace revanto
