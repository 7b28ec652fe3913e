/*
 * Builds and unpacks update packages. PackCommand writes each NAME=PATH file as a package entry
 * into one memory stream and compresses that stream with TMJFlzwr1 into OUT. Only when that file
 * is complete, and only if --sign was given, does it sign the file in place with SignPackageFile.
 * UnpackCommand hands a package file and an existing folder to UnpackPackage.
 */
#include <filesystem>
#include <string>

#include "install/lzrw1.h"
#include "install/package_entries.h"
#include "install/package_signature.h"
#include "platform/stream.h"
#include "tools/kvtool.h"

namespace revanto::kvtool {

int PackCommand(const Args& given, Io&) {
    constexpr const char* kUsage = "usage: kvtool pack [--sign KEY] OUT NAME=PATH...";
    Args args = given;
    std::string signingKey;
    if (!args.empty() && args[0] == "--sign") {
        if (args.size() < 2) {
            throw UsageError(kUsage);
        }
        signingKey = args[1];
        args.erase(args.begin(), args.begin() + 2);
        // A key that cannot be read fails before anything is written.
        PackageSigningKey::ReadPemFile(signingKey);
    }
    if (args.size() < 2) {
        throw UsageError(kUsage);
    }
    MemoryStream plain;
    for (size_t i = 1; i < args.size(); ++i) {
        const size_t eq = args[i].find('=');
        // Refuses a missing "=", an empty name ("=x") and an empty path ("x="). Only the first "="
        // splits, so the path may itself contain "=".
        if (eq == std::string::npos || eq == 0 || eq + 1 == args[i].size()) {
            throw UsageError("expected NAME=PATH, got \"" + args[i] + "\"");
        }
        const std::string name = args[i].substr(0, eq);
        // A name the updater would refuse to unpack is refused here already.
        PackageEntryPath(name);
        if (name == kSignatureEntryName) {
            throw UsageError("the name \"" + name + "\" is reserved for the package's signature");
        }
        FileStream file(args[i].substr(eq + 1), FileStream::Mode::Read);
        WritePackageEntry(plain, name, file, file.Size());
    }
    TMJFlzwr1 compressor;
    // The entries were written at the stream's end, so the compressor must be moved back to read
    // from the start.
    plain.SetPosition(0);
    {
        FileStream out(args[0], FileStream::Mode::Create);
        compressor.CompressStream(plain, 0, out);
    }
    if (!signingKey.empty()) {
        SignPackageFile(args[0], signingKey);
    }
    return 0;
}

int UnpackCommand(const Args& args, Io&) {
    if (args.size() != 2) {
        throw UsageError("usage: kvtool unpack PACKAGE DIR");
    }
    if (!std::filesystem::is_directory(args[1])) {
        throw UsageError("the folder \"" + args[1] + "\" does not exist");
    }
    FileStream package(args[0], FileStream::Mode::Read);
    UnpackPackage(package, args[1]);
    return 0;
}

}  // namespace revanto::kvtool
