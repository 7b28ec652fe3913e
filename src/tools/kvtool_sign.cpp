// kvtool keygen, sign and verify: the maker's package signing keys and signatures.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "install/package_signature.h"
#include "platform/confined_files.h"
#include "tools/kvtool.h"

namespace revanto::kvtool {

namespace fs = std::filesystem;

namespace {

// Fixed names inside the keygen folder. Keygen fails if either name already exists there.
constexpr const char* kPrivateKeyName = "package-signing.key";
constexpr const char* kPublicKeyName = "package-signing.pub";

// A new file with exactly `mode`; an existing file (or a link planted at its name) is never overwritten.
void WriteNewFile(const Folder& folder, const std::string& name, const std::string& text, mode_t mode) {
    // O_EXCL with O_NOFOLLOW makes openat fail on any existing name, link or not. Opening relative
    // to the folder's descriptor keeps the file in the folder that was opened.
    UniqueFd fd(::openat(folder.Fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
        throw std::runtime_error("cannot create \"" + (folder.Path() / name).string() + "\": " + std::strerror(errno));
    }
    // fchmod sets the mode exactly, because the mode given to openat is reduced by the umask. A
    // short write counts as failure. fsync puts the key on disk before keygen reports it.
    if (::fchmod(fd.Get(), mode) != 0 ||
        ::write(fd.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd.Get()) != 0 ||
        !fd.Close()) {
        throw std::runtime_error("cannot write \"" + (folder.Path() / name).string() + "\": " + std::strerror(errno));
    }
}

// Reads the package through the opened folder's descriptor and caps it at 4 GiB (4 << 30 bytes).
std::vector<uint8_t> ReadPackageFile(const std::string& path) {
    const Folder folder = Folder::Open(fs::path(path).parent_path());
    const UniqueFd file = OpenFileBeneath(folder, fs::path(path).filename());
    return ReadAllBytes(file.Get(), path, size_t(4) << 30);
}

}  // namespace

int KeygenCommand(const Args& args, Io& io) {
    if (args.size() != 1) {
        throw UsageError("usage: kvtool keygen DIR");
    }
    const fs::path dir = args[0];
    // An existing folder is reused and its mode is left as it is, but the two files in it must
    // still be new.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("cannot create the folder \"" + dir.string() + "\": " + std::strerror(errno));
    }
    const Folder folder = Folder::Open(dir);
    const PackageSigningKey key = PackageSigningKey::Generate();
    const std::string publicKey = PublicKeyText(key.PublicKey());
    // Whoever reads the private key can sign packages that every workstation trusts: it is for its owner only.
    WriteNewFile(folder, kPrivateKeyName, key.Pem(), 0600);
    // The public key file ends with a newline. The same text, without it, is printed for the
    // caller.
    WriteNewFile(folder, kPublicKeyName, publicKey + "\n", 0644);
    io.out << publicKey << "\n";
    return 0;
}

int SignCommand(const Args& args, Io&) {
    if (args.size() != 2) {
        throw UsageError("usage: kvtool sign PACKAGE PRIVATEKEY");
    }
    SignPackageFile(args[0], args[1]);
    return 0;
}

// The private key is read first, so an unreadable key fails before the package is read. The signed
// bytes then replace the package file durably, through the folder's descriptor, and a new file
// gets mode 0644.
void SignPackageFile(const std::string& package, const std::string& privateKey) {
    const PackageSigningKey key = PackageSigningKey::ReadPemFile(privateKey);
    const std::vector<uint8_t> signedPackage = SignPackage(ReadPackageFile(package), key);
    const fs::path path = package;
    const Folder folder = Folder::Open(path.parent_path());
    ReplaceFileAt(folder, path.filename().string(), signedPackage, {.NewFileMode = 0644, .Durable = true});
}

int VerifyCommand(const Args& args, Io& io) {
    if (args.size() < 2) {
        throw UsageError("usage: kvtool verify PACKAGE PUBLICKEY...");
    }
    std::vector<PackagePublicKey> keys;
    for (size_t i = 1; i < args.size(); ++i) {
        // A key may be given as its text or as a file holding it (such as keygen's package-signing.pub).
        std::string text = args[i];
        std::error_code ec;
        // An argument naming a regular file is read, up to 4096 bytes, and parsed as key text.
        // Otherwise the argument itself is the text. One argument may yield several keys.
        if (fs::is_regular_file(text, ec)) {
            const Folder folder = Folder::Open(fs::path(text).parent_path());
            const UniqueFd file = OpenFileBeneath(folder, fs::path(text).filename());
            const std::vector<uint8_t> bytes = ReadAllBytes(file.Get(), text, 4096);
            text.assign(bytes.begin(), bytes.end());
        }
        for (const PackagePublicKey& key : ParsePackageKeys(text)) {
            keys.push_back(key);
        }
    }
    // The package passes only with status Valid against one of the given keys. Any other status
    // throws with the check's reason.
    const SignatureCheck check = VerifyPackageSignature(ReadPackageFile(args[0]), keys);
    if (check.Status != SignatureStatus::Valid) {
        throw std::runtime_error("\"" + args[0] + "\" is refused: " + check.Reason);
    }
    io.out << args[0] << ": signed by " << PublicKeyText(check.Key) << "\n";
    return 0;
}

}  // namespace revanto::kvtool
