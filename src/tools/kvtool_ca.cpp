// kvtool make-ca: a throw-away certificate authority and a server certificate for the local update server.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>

#include "tools/kvtool.h"
#include "tools/test_ca.h"

namespace revanto::kvtool {

int MakeCaCommand(const Args& args, Io& io) {
    std::string folder;
    int days = 30;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--days") {
            if (i + 1 >= args.size()) {
                throw UsageError("make-ca: --days needs a number");
            }
            try {
                days = std::stoi(args[++i]);
            } catch (const std::exception&) {
                throw UsageError("make-ca: --days needs a number");
            }
            if (days <= 0) {
                throw UsageError("make-ca: --days needs a positive number");
            }
        } else if (folder.empty()) {
            folder = args[i];
        } else {
            throw UsageError("usage: kvtool make-ca [--days N] DIR");
        }
    }
    if (folder.empty()) {
        throw UsageError("usage: kvtool make-ca [--days N] DIR");
    }
    // The server's private key goes into this folder: it must be this user's and nobody else may write to it, or
    // another user could swap the key for one of theirs after it is written.
    if (std::filesystem::create_directories(folder)) {
        // Made here: open to read (the certificates are public), writable by us alone, whatever the umask.
        std::filesystem::permissions(folder,
                                     std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec,
                                     std::filesystem::perm_options::replace);
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throw std::runtime_error(folder + " must be a folder (not a link) of this user that nobody else may write to");
    }
    WriteTestCertificates(MakeTestCertificates(days), folder);
    io.out << folder << "/ca.pem\n" << folder << "/server.pem\n" << folder << "/server.key\n";
    return 0;
}

}  // namespace revanto::kvtool
