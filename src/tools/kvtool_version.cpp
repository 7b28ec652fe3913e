// kvtool version FILE: the version information of a program file or update library, as the updater reads it.

#include <ostream>
#include <string>

#include "env/version_info.h"
#include "tools/kvtool.h"

namespace revanto::kvtool {

// Takes exactly one FILE argument; any other count is a usage error rather than an exit status.
int VersionCommand(const Args& args, Io& io) {
    if (args.size() != 1) {
        throw UsageError("usage: kvtool version FILE");
    }
    TkvFileVersionInfo info;
    // A file without readable version information prints a message to the error stream and returns
    // status 1, with nothing written to standard output.
    if (!info.GetInfo(args[0])) {
        io.err << "kvtool version: no version information in \"" << args[0] << "\"\n";
        return 1;
    }
    std::string flags;
    // Joins the set flags with commas in this fixed order, so Debug and Private set give
    // "Flags=Debug,Private", and none set leaves the line as "Flags=".
    for (const auto& [set, name] : {std::pair{info.Debug, "Debug"}, std::pair{info.Beta, "Beta"},
                                    std::pair{info.Special, "Special"}, std::pair{info.Private, "Private"}}) {
        if (set) {
            flags += (flags.empty() ? "" : ",") + std::string(name);
        }
    }
    const TkvVersionNumber& v = info.FileVersion;
    io.out << "FileVersion=" << v.Major << "." << v.Minor << "." << v.Release << "." << v.Build << "\n"
           << "WersjaBazy=" << info.WersjaBazy << "\n"
           << "WersjaLacznika=" << info.WersjaLacznika << "\n"
           << "ProductName=" << info.ProductName << "\n"
           << "CompanyName=" << info.CompanyName << "\n"
           << "Sygnatura=" << info.Sygnatura << "\n"
           << "Flags=" << flags << "\n"
           << "Display=" << info.FileVersionString() << "\n";
    return 0;
}

}  // namespace revanto::kvtool
