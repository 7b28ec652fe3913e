// kvtool make-pe: a small PE file that carries a version resource, standing in for Korvena's Windows programs and
// modules in a sample installation (the updater reads their versions, it never runs them).

#include <filesystem>
#include <ostream>

#include "env/version_info.h"
#include "platform/pe_writer.h"
#include "platform/version_resource.h"
#include "tools/kvtool.h"

namespace revanto::kvtool {

namespace {

constexpr const char* kUsage =
    "usage: kvtool make-pe OUT FileVersion=X.Y.Z.W [WersjaBazy=N] [WersjaLacznika=N] [ProductName=TEXT] "
    "[CompanyName=TEXT] [Sygnatura=TEXT] [Flags=Debug,Beta,Special,Private]";

constexpr uint32_t kVftApp = 0x1;
constexpr uint32_t kVftDll = 0x2;

}  // namespace

int MakePeCommand(const Args& args, Io& io) {
    if (args.empty()) {
        throw UsageError(kUsage);
    }
    const std::filesystem::path out = args[0];
    const bool program = out.extension() == ".exe";
    const VersionBlockContent content = VersionContentFromArguments(args, 1, program ? kVftApp : kVftDll, kUsage);
    PeOptions options;
    options.dll = !program;
    WriteBytes(out, MakePe(WriteVersionBlock(content), options).bytes);

    // Read back as the updater will.
    TkvFileVersionInfo info;
    if (!info.GetInfo(out)) {
        throw std::runtime_error("the version information of \"" + out.string() + "\" cannot be read back");
    }
    io.out << out.string() << ": " << info.FileVersionString() << "\n";
    return 0;
}

}  // namespace revanto::kvtool
