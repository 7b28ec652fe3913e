// kvtool stamp: writes the version information of an update library (or any ELF file of ours) into its section
// ".kvversion", where the updater and `kvtool version` read it. objcopy does the ELF surgery.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "env/version_info.h"
#include "platform/stream.h"
#include "platform/version_resource.h"
#include "tools/kvtool.h"

// The environment passed unchanged to objcopy through posix_spawnp.
extern char** environ;

namespace revanto::kvtool {

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: kvtool stamp [--objcopy PROGRAM] LIBRARY FileVersion=X.Y.Z.W [WersjaBazy=N] [WersjaLacznika=N] "
    "[ProductName=TEXT] [CompanyName=TEXT] [Sygnatura=TEXT] [Flags=Debug,Beta,Special,Private]";

// The keys of the command line and the string names they are stored under, in the order they are written.
struct Key {
    const char* argument;
    const char* stringName;
};
// Only these keys and Flags are accepted. The strings are written in this table's order, not the
// command line's, and WersjaBazy and WersjaLacznika are stored under names with spaces.
constexpr Key kKeys[] = {
    {"CompanyName", "CompanyName"}, {"FileVersion", "FileVersion"},        {"ProductName", "ProductName"},
    {"WersjaBazy", "Wersja bazy"},  {"WersjaLacznika", "Wersja lacznika"}, {"Sygnatura", "Sygnatura"},
};

// "2.5.17.69" -> its four numbers; one to four decimal parts of at most 65535, as the fixed file info holds them.
std::array<uint16_t, 4> ParseStampVersion(const std::string& text) {
    // Parts not given stay 0, so "2.5" gives {2, 5, 0, 0}.
    std::array<uint16_t, 4> parts{};
    size_t count = 0;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('.', start);
        const std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::optional<int32_t> number = ParseDecimalInt32(part);
        if (count == 4 || part.empty() || part.find_first_not_of("0123456789") != std::string::npos || !number ||
            *number > 65535) {
            throw UsageError("FileVersion \"" + text + "\" is not one to four numbers 0..65535 separated by dots");
        }
        parts[count++] = static_cast<uint16_t>(*number);
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// Reads comma-separated flag names and ORs each one in, so a repeat has no further effect. Empty
// names, as in "Debug,,Beta", are skipped, so "Flags=" gives 0. Names are case-sensitive.
uint32_t ParseFlags(const std::string& text) {
    static const std::map<std::string, uint32_t> kFlags = {{"Debug", kVsFfDebug},
                                                           {"Beta", kVsFfPrerelease},
                                                           {"Special", kVsFfSpecialBuild},
                                                           {"Private", kVsFfPrivateBuild}};
    uint32_t flags = 0;
    std::stringstream list(text);
    std::string name;
    while (std::getline(list, name, ',')) {
        if (name.empty()) {
            continue;
        }
        const auto found = kFlags.find(name);
        if (found == kFlags.end()) {
            throw UsageError("unknown flag \"" + name + "\" (Debug, Beta, Special, Private)");
        }
        flags |= found->second;
    }
    return flags;
}

// True only when the first four bytes are the ELF magic. A file shorter than four bytes fails the
// read and gives false.
bool IsElf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    constexpr char kElfMagic[4] = {0x7F, 'E', 'L', 'F'};
    char magic[4] = {};
    return in.read(magic, 4) && std::memcmp(magic, kElfMagic, 4) == 0;
}

// Runs a program with these arguments (no shell) and waits; returns its exit status, with what it wrote on
// standard error in `errors`. Throws std::runtime_error when it cannot be started.
int RunProgram(const std::vector<std::string>& argv, const fs::path& errorFile, std::string& errors) {
    // The pointers point into argv's strings, which outlive the spawn. The list ends with the null
    // pointer that exec-style argument lists need.
    std::vector<char*> pointers;
    for (const std::string& a : argv) {
        pointers.push_back(const_cast<char*>(a.c_str()));
    }
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard error goes to errorFile, truncated first, so only this run's messages
    // are read back.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));
    }
    int status = 0;
    // Retries the wait while a signal interrupts it. Any other wait error throws.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("cannot wait for " + argv[0] + ": " + std::strerror(errno));
        }
    }
    std::ifstream in(errorFile);
    // Only the first line of the error output is kept for the message.
    std::getline(in, errors);
    // A program ended by a signal reports 128, so the caller treats it as failed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// A scratch file name beside `file`, so the final rename stays on one file system.
fs::path Beside(const fs::path& file, const std::string& what) {
    // The process id and a counter keep the three names of one run apart from each other and from
    // another process's names. For example, "lib.so" with "stamped" becomes
    // ".lib.so.stamped-4242-1" in the same folder.
    static std::atomic<unsigned> counter{0};
    fs::path result = file;
    result.replace_filename("." + file.filename().string() + "." + what + "-" + std::to_string(::getpid()) + "-" +
                            std::to_string(counter++));
    return result;
}

}  // namespace

// Shared by make-pe and stamp. Arguments from first on must be KEY=VALUE, and a repeated key keeps
// its last value, Flags included. FileVersion is required. WersjaBazy and WersjaLacznika must
// parse as 32-bit decimals but are stored as the text given.
VersionBlockContent VersionContentFromArguments(const Args& args, size_t first, uint32_t fileType,
                                                const std::string& usage) {
    std::map<std::string, std::string> values;
    std::optional<std::string> flagsText;
    for (size_t i = first; i < args.size(); ++i) {
        const size_t eq = args[i].find('=');
        if (eq == std::string::npos) {
            throw UsageError("\"" + args[i] + "\" is not KEY=VALUE; " + usage);
        }
        const std::string key = args[i].substr(0, eq);
        const std::string value = args[i].substr(eq + 1);
        bool known = key == "Flags";
        for (const Key& k : kKeys) {
            known = known || key == k.argument;
        }
        if (!known) {
            throw UsageError("unknown key \"" + key + "\"; " + usage);
        }
        if (key == "Flags") {
            flagsText = value;
        } else {
            values[key] = value;
        }
    }
    if (!values.contains("FileVersion")) {
        throw UsageError(usage);
    }
    for (const char* number : {"WersjaBazy", "WersjaLacznika"}) {
        if (values.contains(number) && !ParseDecimalInt32(values[number])) {
            throw UsageError(std::string(number) + " \"" + values[number] + "\" is not a whole number");
        }
    }

    VersionBlockContent content;
    content.translation = {0x0415, 1250};
    const auto v = ParseStampVersion(values["FileVersion"]);
    const auto binary = PackBinaryVersion(v[0], v[1], v[2], v[3]);
    // The file and product versions are always equal. PackBinaryVersion's first element fills the
    // Ms halves and its second the Ls halves.
    content.fixed.fileVersionMs = content.fixed.productVersionMs = binary[0];
    content.fixed.fileVersionLs = content.fixed.productVersionLs = binary[1];
    content.fixed.fileFlags = flagsText ? ParseFlags(*flagsText) : 0;
    content.fixed.fileType = fileType;
    // Only the keys given on the command line get strings, in kKeys order.
    for (const Key& k : kKeys) {
        if (const auto found = values.find(k.argument); found != values.end()) {
            content.strings.emplace_back(k.stringName, found->second);
        }
    }
    return content;
}

// Everything is validated before the library is touched. Then the library is checked to be an ELF
// file and the block is written beside it. objcopy makes a stamped copy, the copy is renamed over
// the library, and the version is read back.
int StampCommand(const Args& args, Io& io) {
    std::string objcopy = "objcopy";
    size_t at = 0;
    // --objcopy is recognised only as the first argument.
    if (args.size() >= 2 && args[0] == "--objcopy") {
        objcopy = args[1];
        at = 2;
    }
    if (args.size() <= at) {
        throw UsageError(kUsage);
    }
    const fs::path library = args[at];
    // The same file type that make-pe passes for outputs not ending in .exe.
    const VersionBlockContent content = VersionContentFromArguments(args, at + 1, 0x2 /* VFT_DLL */, kUsage);
    const std::vector<uint8_t> block = WriteVersionBlock(content);

    if (!fs::is_regular_file(library)) {
        throw std::runtime_error("no file \"" + library.string() + "\"");
    }
    if (!IsElf(library)) {
        throw std::runtime_error("\"" + library.string() + "\" is not an ELF file");
    }
    // A library stamped before gets its section replaced; objcopy refuses to add a section that exists.
    const bool stamped = ReadVersionBlock(library).has_value();

    const fs::path blockFile = Beside(library, "kvversion");
    const fs::path output = Beside(library, "stamped");
    const fs::path errorFile = Beside(library, "errors");
    std::string errors;
    int status = 0;
    try {
        // objcopy takes the section's contents from a file, which is why the block is written to
        // blockFile.
        WriteFileBytes(blockFile, block.data(), block.size());
        const std::string section = std::string(kVersionSectionName) + "=" + blockFile.string();
        std::vector<std::string> argv = {objcopy};
        if (stamped) {
            // A stamped library gets its section updated. Otherwise the section is added and
            // flagged noload,readonly, so it is not part of the loaded image.
            argv.insert(argv.end(), {"--update-section", section});
        } else {
            argv.insert(argv.end(), {"--add-section", section, "--set-section-flags",
                                     std::string(kVersionSectionName) + "=noload,readonly"});
        }
        // objcopy writes a separate output file, so a failed run leaves the library unchanged.
        argv.insert(argv.end(), {library.string(), output.string()});
        status = RunProgram(argv, errorFile, errors);
        if (status == 0) {
            // The stamped copy replaces the library in one step, keeping its permissions.
            fs::permissions(output, fs::status(library).permissions());
            // The rename replaces the library in one step because Beside keeps the copy on the
            // same file system.
            fs::rename(output, library);
        }
    } catch (...) {
        std::error_code ec;
        fs::remove(blockFile, ec);
        fs::remove(output, ec);
        fs::remove(errorFile, ec);
        throw;
    }
    std::error_code ec;
    fs::remove(blockFile, ec);
    fs::remove(output, ec);
    fs::remove(errorFile, ec);
    // objcopy's failure is reported only after the scratch files are removed, together with the
    // first line of its error output.
    if (status != 0) {
        throw std::runtime_error(objcopy + " failed" + (errors.empty() ? std::string() : ": " + errors));
    }
    // Read back as the updater will: what cannot be read there is not stamped.
    TkvFileVersionInfo info;
    if (!info.GetInfo(library)) {
        throw std::runtime_error("the version information of \"" + library.string() + "\" cannot be read back");
    }
    io.out << library.string() << ": " << info.FileVersionString() << "\n";
    return 0;
}

}  // namespace revanto::kvtool
