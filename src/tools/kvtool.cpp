/*
 * Dispatches kvtool's command line to one command function, chosen by the first argument. The
 * table kCommands holds each command's name, handler and usage text, and its order is the order of
 * the help listing. Main finds the row and runs the handler with the remaining arguments. It turns
 * any std::exception the handler throws into one error line and exit status 1. Help is built from
 * the same rows, so adding a row both registers a command and documents it.
 */
#include "tools/kvtool.h"

#include <exception>
#include <iostream>
#include <string_view>

namespace revanto::kvtool {

namespace {

// One dispatch row: the word matched against args[0], the handler, and the help text printed for
// it.
struct Command {
    std::string_view name;
    // The handler receives the arguments after the command's name and returns the exit status.
    int (*run)(const Args&, Io&);
    // A usage text of several lines puts "\n" and its own indentation inside the string. PrintHelp
    // adds two blanks only before the first line, so the continuation lines carry their own
    // leading blanks.
    std::string_view usage;
};

// Declared ahead because the table refers to it. It is defined after PrintHelp, which it calls.
int HelpCommand(const Args&, Io& io);

// One row per command, in the order --help lists them.
constexpr Command kCommands[] = {
    {"help", HelpCommand, "--help                          this text"},
    {"crc", CrcCommand, "crc FILE...                     the CRC-32 of each file: 8 hex digits, two blanks, the name"},
    {"settings", SettingsCommand,
     "settings dump FILE              an encrypted settings file (such as dbconfig.dat) as INI text\n"
     "  settings create FILE            a new encrypted settings file from INI text on standard input\n"
     "                                  (password: $KV_SETTINGS_PASSWORD when set, else the database list's)"},
    {"container", ContainerCommand,
     "container compress [--block-size SIZE] IN OUT\n"
     "                                  a compressed container of IN's bytes\n"
     "                                  (SIZE: 64K 128K 256K 512K 1M 2M 4M 8M all; default all)\n"
     "  container decompress IN OUT     the bytes back out of a container"},
    {"pack", PackCommand,
     "pack [--sign KEY] OUT NAME=PATH...\n"
     "                                  an update package whose entries are the files PATH under the names NAME,\n"
     "                                  signed with the private key file KEY when given"},
    {"unpack", UnpackCommand,
     "unpack PACKAGE DIR              writes a package's entries into the existing folder DIR"},
    {"keygen", KeygenCommand,
     "keygen DIR                      a new package signing key: DIR/package-signing.key (private, mode 0600)\n"
     "                                  and DIR/package-signing.pub; prints the public key (for PackageKeys)"},
    {"sign", SignCommand,
     "sign PACKAGE PRIVATEKEY         signs the package in place (an earlier signature is replaced)"},
    {"verify", VerifyCommand,
     "verify PACKAGE PUBLICKEY...     whether the package is signed by one of the keys (texts or key files)"},
    {"update", UpdateCommand,
     "update [OPTION...] [--yes]      one updater run on the console (OPTION: silent=true folder=ID force=true\n"
     "                                  internet=off dbupdate=false waitapp=true); --yes answers every question\n"
     "                                  with Yes; log in $KVUPDATE_LOG_DIR, else beside kvtool; exit status 1\n"
     "                                  after an error report"},
    {"version", VersionCommand,
     "version FILE                    the version information of a program file or update library"},
    {"installation", InstallationCommand,
     "installation                    what the updater finds here: folder, databases, default database, items"},
    {"stamp", StampCommand,
     "stamp [--objcopy PROGRAM] LIBRARY FileVersion=X.Y.Z.W [WersjaBazy=N] [WersjaLacznika=N]\n"
     "                                  [ProductName=TEXT] [CompanyName=TEXT] [Sygnatura=TEXT] [Flags=Debug,Beta,...]\n"
     "                                  writes the version information into an ELF library (section .kvversion)"},
    {"make-pe", MakePeCommand,
     "make-pe OUT FileVersion=X.Y.Z.W [WersjaBazy=N] [WersjaLacznika=N] [ProductName=TEXT] [CompanyName=TEXT]\n"
     "                                  [Sygnatura=TEXT] [Flags=Debug,...]   a small PE file with that version\n"
     "                                  resource (a program when OUT ends in .exe, else a library)"},
    {"make-ca", MakeCaCommand,
     "make-ca [--days N] DIR          a throw-away CA and a certificate for a local update server on 127.0.0.1:\n"
     "                                  DIR/ca.pem, DIR/server.pem, DIR/server.key (default 30 days)"},
    {"catalogue", CatalogueCommand,
     "catalogue [internet=off] [force=true] [folder=ID]\n"
     "                                  the update catalogue as the updater obtains it (service or cache), its\n"
     "                                  entries, and which installed item gets which entry, or why none"},
    {"plan", PlanCommand,
     "plan [internet=off] [force=true] [folder=ID] [--download] [--json]\n"
     "                                  what an update would do, changing nothing: items, packages (size,\n"
     "                                  signature, FILES), databases (modules to run, versions, consent, users\n"
     "                                  logged on, update lock), space in InstallDir/TEMP, self-update;\n"
     "                                  --download fetches missing packages into memory only"},
};

void PrintHelp(std::ostream& out) {
    out << "kvtool: the admin and maker command line of Revanto, the updater of Korvena.\n\n"
           "Usage: kvtool COMMAND [ARGUMENTS]\n\n";
    // Prints the rows in table order, one usage text each, with no sorting.
    for (const Command& c : kCommands) {
        out << "  " << c.usage << "\n";
    }
    out << "\nExit status: 0 on success, 1 on failure (one line on standard error).\n";
}

int HelpCommand(const Args&, Io& io) {
    PrintHelp(io.out);
    return 0;
}

}  // namespace

int Main(const Args& args, Io& io) {
    // "help" is handled here before the table search, so the table's help row is reached only by
    // --help's own listing.
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        PrintHelp(io.out);
        // With no arguments the help still goes out, but the status is 1 because no command was
        // given; an explicit request for help returns 0.
        return args.empty() ? 1 : 0;
    }
    // A linear search in which the first row with an equal name wins. An unmatched word falls
    // through to the unknown-command line below.
    for (const Command& c : kCommands) {
        if (args[0] == c.name) {
            try {
                // Strips the command's own name, so for "kvtool crc a b" CrcCommand sees {"a",
                // "b"}.
                return c.run(Args(args.begin() + 1, args.end()), io);
            } catch (const std::exception& e) {
                io.err << "kvtool " << c.name << ": " << e.what() << "\n";
                return 1;
            }
        }
    }
    // Quotes the word as typed and points to the help.
    io.err << "kvtool: unknown command \"" << args[0] << "\" (see kvtool --help)\n";
    return 1;
}

}  // namespace revanto::kvtool
