/*
 * Opens the source once, refuses anything but a regular file, and gives its descriptor to
 * ReplaceFileAt in the opened parent folder of the target. Confined-file errors are turned into
 * filesystem_error carrying the target and their code.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "platform/confined_files.h"

namespace revanto {

namespace fs = std::filesystem;

void ReplaceFileAtomically(const fs::path& source, const fs::path& target) {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat sourceInfo {};
    if (!in || ::fstat(in.Get(), &sourceInfo) != 0) {
        throw fs::filesystem_error("open", source, std::error_code(errno, std::generic_category()));
    }
    if (!S_ISREG(sourceInfo.st_mode)) {
        throw fs::filesystem_error("open", source, std::make_error_code(std::errc::invalid_argument));
    }
    try {
        const Folder folder = Folder::Open(target.parent_path());
        // The mode mask keeps the permission, setuid, setgid and sticky bits and drops the file
        // type: 0100755 becomes 0755.
        ReplaceFileAt(folder, target.filename().string(), in.Get(),
                      {.NewFileMode = static_cast<mode_t>(sourceInfo.st_mode & 07777), .Durable = true});
    } catch (const ConfinedFileError& e) {
        throw fs::filesystem_error(e.what(), target, std::error_code(e.Code(), std::generic_category()));
    }
}

}  // namespace revanto
