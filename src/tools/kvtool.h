#pragma once
// kvtool: the admin and maker command line. Each command is a function of its arguments and the three streams,
// so tests can run it in process.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

namespace revanto {
struct VersionBlockContent;
}

namespace revanto::kvtool {

struct Io {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
};

using Args = std::vector<std::string>;

// Bad command-line use; reported as one line on standard error, exit status 1.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Runs kvtool with the arguments after the program name. Returns the exit status: 0 on success, 1 on failure,
// with one line on standard error.
int Main(const Args& args, Io& io);

// The commands, one file each (kvtool_<name>.cpp), listed in the table of kvtool.cpp.
// Each returns the exit status and throws (UsageError or any std::exception) on failure.
int CrcCommand(const Args& args, Io& io);
int SettingsCommand(const Args& args, Io& io);
int ContainerCommand(const Args& args, Io& io);
int PackCommand(const Args& args, Io& io);
int UnpackCommand(const Args& args, Io& io);
int UpdateCommand(const Args& args, Io& io);
int VersionCommand(const Args& args, Io& io);
int InstallationCommand(const Args& args, Io& io);
int StampCommand(const Args& args, Io& io);
int MakePeCommand(const Args& args, Io& io);
int MakeCaCommand(const Args& args, Io& io);
int CatalogueCommand(const Args& args, Io& io);
int KeygenCommand(const Args& args, Io& io);
int SignCommand(const Args& args, Io& io);
int VerifyCommand(const Args& args, Io& io);
int PlanCommand(const Args& args, Io& io);

// Signs the package file `package` in place with the private key in the PEM file `privateKey` (an earlier
// signature is replaced). Throws on failure; the file is then left as it was.
void SignPackageFile(const std::string& package, const std::string& privateKey);

// The version information given as KEY=VALUE arguments from args[first] on (FileVersion, required, and WersjaBazy,
// WersjaLacznika, ProductName, CompanyName, Sygnatura, Flags), as stamp and make-pe take them, for a file of
// `fileType` (VFT_APP 1, VFT_DLL 2). Throws UsageError, ending in `usage`, for anything else.
VersionBlockContent VersionContentFromArguments(const Args& args, size_t first, uint32_t fileType,
                                                const std::string& usage);

}  // namespace revanto::kvtool
