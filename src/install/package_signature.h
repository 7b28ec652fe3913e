#pragma once
// Signed update packages. The maker signs a package with an Ed25519 key; every workstation whose settings name the
// public key (PackageKeys) checks the signature before any entry is written or any library loaded, so neither a
// forged row in the package table nor an intercepted download can run code here.
//
// The signature travels inside the package, so the catalogue, the download and the package table stay as they
// are. A signed package is the unsigned container followed by one more stored block (kind 0) whose payload is one
// package entry named kSignatureEntryName; an updater that knows nothing of signatures unpacks it as a small file
// of that name. The entry's data (kSignatureRecordSize bytes, little-endian):
//
//   offset  size  field
//        0     8  "RVSIG001"
//        8    32  the signer's Ed25519 public key
//       40     8  the length of the signed bytes: everything before the signature block
//       48    64  the Ed25519 signature of the signed message
//
// The signed message is "Revanto package v1\n", the signed length (8 bytes), the chunk size (4 bytes) and the
// SHA-256 of the SHA-256 digests of the signed bytes taken in chunks of kSignatureChunkSize bytes (the last one
// shorter). The chunks let a large package be hashed on every core at once.

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace revanto {

inline constexpr std::string_view kSignatureEntryName = ".kvsignature";
inline constexpr size_t kSignatureRecordSize = 112;
inline constexpr size_t kSignatureChunkSize = size_t(4) << 20;

using PackagePublicKey = std::array<uint8_t, 32>;

// A key (text, file or OpenSSL object) that cannot be read or used. The message says which and why.
class EPackageKeyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The text form of a public key: the Base64 of its 32 bytes, one line of 44 characters.
std::string PublicKeyText(const PackagePublicKey& key);

// The keys of the setting PackageKeys: key texts separated by blanks, commas or semicolons; empty text: no key.
// Throws EPackageKeyError naming the first text that is not a key.
std::vector<PackagePublicKey> ParsePackageKeys(std::string_view text);

// An Ed25519 private key for signing packages.
class PackageSigningKey {
public:
    // A new random key.
    static PackageSigningKey Generate();
    // A key from a PEM file (PKCS#8, "BEGIN PRIVATE KEY"), as Pem() writes it. Throws EPackageKeyError when the
    // file cannot be read or holds no Ed25519 private key.
    static PackageSigningKey ReadPemFile(const std::filesystem::path& file);

    // The key in PEM (PKCS#8), unencrypted: whoever reads it can sign packages, so keep the file private.
    std::string Pem() const;
    PackagePublicKey PublicKey() const;
    // The 64-byte signature of `message`.
    std::array<uint8_t, 64> Sign(std::span<const uint8_t> message) const;

private:
    struct KeyDeleter {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    explicit PackageSigningKey(EVP_PKEY* key) : key_(key) {}
    std::unique_ptr<EVP_PKEY, KeyDeleter> key_;
};

enum class SignatureStatus {
    Valid,         // signed by one of the trusted keys, every signed byte as signed
    Unsigned,      // no signature block at the end
    Malformed,     // the container's blocks or the signature record are damaged
    UnknownKey,    // signed, but by a key that is not trusted
    BadSignature,  // a trusted key, but the bytes or the signature were changed
};

struct SignatureCheck {
    SignatureStatus Status = SignatureStatus::Unsigned;
    // Why the package is refused, in Polish, fit for the log; empty when Valid.
    std::string Reason;
    // The signer's key as the package names it (Valid, UnknownKey, BadSignature).
    PackagePublicKey Key{};
};

// Checks the signature of a whole package (as stored in the package table) against `trusted`. Never throws for
// what the package holds; throws std::bad_alloc or EPackageKeyError only when the system fails.
SignatureCheck VerifyPackageSignature(std::span<const uint8_t> package, std::span<const PackagePublicKey> trusted);

// The length of the package without its signature block; the whole length when it carries none (or its blocks
// are damaged: the container reader refuses those).
size_t UnsignedLength(std::span<const uint8_t> package);

// The package signed with `key`: an earlier signature block is dropped and a new one appended. Throws
// EPackageKeyError when the package cannot be signed: a damaged container, plain data that does not end with a whole
// entry (the signature entry would not be read as one), or an entry that already carries the reserved name.
std::vector<uint8_t> SignPackage(std::span<const uint8_t> package, const PackageSigningKey& key);

}  // namespace revanto
