/*
 * Signs update packages and checks their signatures. SignPackage removes any earlier signature
 * block, checks that the container unpacks into whole entries without the reserved name, signs
 * SignedMessage of the remaining bytes and appends one stored block holding the record.
 * VerifyPackageSignature finds that block with FindSignatureBlock, then checks the recorded
 * length, then whether the key is trusted, then the Ed25519 signature, and stops at the first
 * failure. Both sides must build SignedMessage from exactly the same bytes: everything before the
 * signature block. OpenSSL failures become EPackageKeyError through KeyError.
 */
#include "install/package_signature.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "install/lzrw1.h"
#include "install/package_entries.h"
#include "platform/base64_encode.h"
#include "platform/coding.h"
#include "platform/stream.h"

namespace revanto {

namespace {

// Opens the record; a last block shaped like the signature entry but with other leading bytes
// counts as Damaged, not Unsigned.
constexpr std::string_view kRecordMagic = "RVSIG001";
constexpr std::string_view kMessageDomain = "Revanto package v1\n";
// Bytes before the first block head; only the first 9 of them are compared with the container
// magic.
constexpr size_t kContainerHeaderSize = 17;
// One kind byte, then the 4-byte length of the payload that follows.
constexpr size_t kBlockHeadSize = 5;
// A stored block holding the signature entry: head, name length, name, data length, record.
constexpr size_t kSignatureBlockSize = kBlockHeadSize + 4 + kSignatureEntryName.size() + 4 + kSignatureRecordSize;
// Below this a package is hashed on one thread: starting threads would cost more than they save.
constexpr size_t kParallelHashFrom = size_t(16) << 20;

// Takes only the oldest queued OpenSSL error for the message, then empties the queue so a stale
// error cannot show up in a later message.
[[noreturn]] void KeyError(const std::string& what) {
    const unsigned long code = ERR_get_error();
    std::string message = what;
    if (code != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        message += " (" + std::string(text) + ")";
    }
    ERR_clear_error();
    throw EPackageKeyError(message);
}

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

using Sha256 = std::array<uint8_t, 32>;

// One-shot SHA-256; a failure throws instead of returning a zeroed digest.
Sha256 HashOf(std::span<const uint8_t> bytes) {
    Sha256 digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        KeyError("SHA-256 failed");
    }
    return digest;
}

// The message that is signed for `signedBytes`: the domain, the length, the chunk size and the digest of the
// chunks' digests. The chunks are hashed on up to four threads at once.
std::vector<uint8_t> SignedMessage(std::span<const uint8_t> signedBytes) {
    // Rounds up, so a short last chunk still gets its own digest; an empty input gives no chunks
    // and the root is then the hash of an empty list.
    const size_t chunks = (signedBytes.size() + kSignatureChunkSize - 1) / kSignatureChunkSize;
    std::vector<Sha256> digests(chunks);
    auto hashRange = [&](size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            const size_t offset = i * kSignatureChunkSize;
            digests[i] =
                HashOf(signedBytes.subspan(offset, std::min(kSignatureChunkSize, signedBytes.size() - offset)));
        }
    };
    // Example: 20 MiB gives 5 chunks; with 8 cores, threads = min(8, 4, 5) = 4 and per = 2, so the
    // ranges are 0–2 (this thread), 2–4, 4–5 and an empty 5–5. A hardware_concurrency of 0 is
    // clamped up to 1.
    const size_t threads =
        signedBytes.size() < kParallelHashFrom
            ? 1
            : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, std::min<size_t>(4, chunks));
    if (threads <= 1) {
        hashRange(0, chunks);
    } else {
        std::vector<std::thread> helpers;
        // Shared by all threads under failureGuard; when several ranges fail, only the last
        // exception stored is rethrown.
        std::exception_ptr failure;
        std::mutex failureGuard;
        const size_t per = (chunks + threads - 1) / threads;
        // Helpers take ranges 1 and up; range 0 runs on this thread meanwhile.
        for (size_t t = 1; t < threads; ++t) {
            helpers.emplace_back([&, t] {
                try {
                    hashRange(std::min(chunks, t * per), std::min(chunks, (t + 1) * per));
                } catch (...) {
                    std::lock_guard lock(failureGuard);
                    failure = std::current_exception();
                }
            });
        }
        try {
            hashRange(0, std::min(chunks, per));
        } catch (...) {
            std::lock_guard lock(failureGuard);
            failure = std::current_exception();
        }
        // Every helper is joined before any rethrow, because the lambdas reference digests,
        // failure and the mutex on this stack frame.
        for (std::thread& helper : helpers) {
            helper.join();
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
    std::vector<uint8_t> list;
    list.reserve(chunks * sizeof(Sha256));
    for (const Sha256& digest : digests) {
        list.insert(list.end(), digest.begin(), digest.end());
    }
    // Each slot of digests is written by exactly one range, so concatenating them in index order
    // gives the same root on any thread count.
    const Sha256 root = HashOf(list);

    // 19 domain bytes + 8 length + 4 chunk size + 32 root = 63 bytes; the length binds the
    // signature to where the block must start.
    std::vector<uint8_t> message(kMessageDomain.begin(), kMessageDomain.end());
    PutFixed64(message, signedBytes.size());
    PutFixed32(message, static_cast<uint32_t>(kSignatureChunkSize));
    message.insert(message.end(), root.begin(), root.end());
    return message;
}

// The fields decoded from a signature record; Offset is where the last block starts.
struct SignatureBlock {
    size_t Offset = 0;  // where the block begins: the signed length
    PackagePublicKey Key{};
    std::array<uint8_t, 64> Signature{};
    uint64_t SignedLength = 0;
};

// Unsigned means the last block is not a signature entry; Damaged means the container or record
// cannot be trusted to be read.
enum class BlockWalk { Signed, Unsigned, Damaged };

// Walks the container's block heads (linear in the number of blocks) and reads the last block as a signature
// block when it has the signature entry's exact form.
BlockWalk FindSignatureBlock(std::span<const uint8_t> package, SignatureBlock& found, std::string& damage) {
    if (package.size() < kContainerHeaderSize || std::memcmp(package.data(), "@MJFLZWR1", 9) != 0) {
        damage = "brak nagłówka kontenera";
        return BlockWalk::Damaged;
    }
    size_t at = kContainerHeaderSize;
    // Stays equal to package.size() when the container holds no blocks at all.
    size_t last = package.size();
    while (at < package.size()) {
        if (package.size() - at < kBlockHeadSize) {
            damage = "nagłówek bloku urwany na końcu pakietu";
            return BlockWalk::Damaged;
        }
        // The kind byte at `at` is skipped; only the payload length is needed to step to the next
        // head.
        const uint32_t length = DecodeFixed32(package.data() + at + 1);
        // Compared against the remaining space by subtraction, so a huge length cannot overflow
        // `at`.
        if (length > package.size() - at - kBlockHeadSize) {
            damage = "blok wychodzi poza koniec pakietu";
            return BlockWalk::Damaged;
        }
        last = at;
        at += kBlockHeadSize + length;
    }
    // Only the last block can be the signature, and it must be exactly kSignatureBlockSize (137)
    // bytes.
    if (last == package.size() || package.size() - last != kSignatureBlockSize) {
        return BlockWalk::Unsigned;
    }
    const uint8_t* block = package.data() + last;
    const uint8_t* entry = block + kBlockHeadSize;
    const uint8_t* name = entry + 4;
    const uint8_t* record = name + kSignatureEntryName.size() + 4;
    // Any other stored block of that size is an ordinary last entry, so a mismatch here means
    // Unsigned.
    if (block[0] != 0 || DecodeFixed32(entry) != kSignatureEntryName.size() ||
        std::memcmp(name, kSignatureEntryName.data(), kSignatureEntryName.size()) != 0 ||
        DecodeFixed32(name + kSignatureEntryName.size()) != kSignatureRecordSize) {
        return BlockWalk::Unsigned;
    }
    if (std::memcmp(record, kRecordMagic.data(), kRecordMagic.size()) != 0) {
        damage = "nieznana postać podpisu";
        return BlockWalk::Damaged;
    }
    // Record layout: key at 8, signed length at 40, signature at 48.
    found.Offset = last;
    std::memcpy(found.Key.data(), record + 8, 32);
    found.SignedLength = DecodeFixed64(record + 40);
    std::memcpy(found.Signature.data(), record + 48, 64);
    return BlockWalk::Signed;
}

// Builds the key from the raw 32 bytes; Ed25519 takes no separate digest, hence the null digest
// arguments.
bool VerifyWith(const PackagePublicKey& key, std::span<const uint8_t> message, const std::array<uint8_t, 64>& sig) {
    std::unique_ptr<EVP_PKEY, KeyDeleter> publicKey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    DigestContext context(EVP_MD_CTX_new());
    if (!publicKey || !context) {
        KeyError("Cannot prepare an Ed25519 public key");
    }
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, publicKey.get()) != 1) {
        KeyError("Cannot prepare an Ed25519 verification");
    }
    const bool valid = EVP_DigestVerify(context.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
    // A wrong signature leaves errors queued; they are cleared so they do not end up in a later
    // KeyError message.
    ERR_clear_error();
    return valid;
}

}  // namespace

std::string PublicKeyText(const PackagePublicKey& key) {
    return EncodeBase64(std::span<const uint8_t>(key));
}

// Empty or separator-only text yields an empty list; duplicate keys are kept as given.
std::vector<PackagePublicKey> ParsePackageKeys(std::string_view text) {
    std::vector<PackagePublicKey> keys;
    size_t at = 0;
    while (at < text.size()) {
        const size_t start = text.find_first_not_of(" \t\r\n,;", at);
        if (start == std::string_view::npos) {
            break;
        }
        const size_t end = std::min(text.find_first_of(" \t\r\n,;", start), text.size());
        const std::string_view word = text.substr(start, end - start);
        at = end;
        // 32 bytes are 44 Base64 characters ending in one "="; the text must be exactly the canonical encoding.
        uint8_t decoded[33] = {};
        const bool shaped = word.size() == 44 && word[43] == '=' && word[42] != '=';
        // EVP_DecodeBlock decodes 44 characters to 33 bytes, counting the padding as a zero byte,
        // so only the first 32 bytes are kept.
        if (!shaped || EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(word.data()), 44) != 33) {
            throw EPackageKeyError("\"" + std::string(word.substr(0, 60)) + "\" is not a package public key");
        }
        PackagePublicKey key{};
        std::memcpy(key.data(), decoded, key.size());
        // Re-encoding rejects texts whose last character carries nonzero spare bits, which decode
        // to the same bytes as the canonical text.
        if (PublicKeyText(key) != word) {
            throw EPackageKeyError("\"" + std::string(word) + "\" is not a package public key");
        }
        keys.push_back(key);
    }
    return keys;
}

PackageSigningKey PackageSigningKey::Generate() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (key == nullptr) {
        KeyError("Cannot make an Ed25519 key");
    }
    return PackageSigningKey(key);
}

// Reads with OpenSSL's default password handling and accepts only an Ed25519 key.
PackageSigningKey PackageSigningKey::ReadPemFile(const std::filesystem::path& file) {
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(file.c_str(), "rb"), &std::fclose);
    if (!in) {
        throw EPackageKeyError("Cannot read the key file \"" + file.string() + "\": " + std::strerror(errno));
    }
    EVP_PKEY* key = PEM_read_PrivateKey(in.get(), nullptr, nullptr, nullptr);
    if (key == nullptr) {
        KeyError("\"" + file.string() + "\" holds no private key");
    }
    if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
        // Freed here because no PackageSigningKey owns the pointer yet.
        EVP_PKEY_free(key);
        throw EPackageKeyError("\"" + file.string() + "\" holds no Ed25519 private key");
    }
    return PackageSigningKey(key);
}

std::string PackageSigningKey::Pem() const {
    std::unique_ptr<BIO, int (*)(BIO*)> out(BIO_new(BIO_s_mem()), &BIO_free);
    if (!out || PEM_write_bio_PrivateKey(out.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        KeyError("Cannot write the private key");
    }
    char* data = nullptr;
    // The memory BIO is not NUL-terminated, so the text is copied by its reported length.
    const long length = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

PackagePublicKey PackageSigningKey::PublicKey() const {
    PackagePublicKey key{};
    size_t length = key.size();
    // Rejects a key whose raw public form is not exactly 32 bytes.
    if (EVP_PKEY_get_raw_public_key(key_.get(), key.data(), &length) != 1 || length != key.size()) {
        KeyError("Cannot read the public key");
    }
    return key;
}

// Ed25519 signs the whole message in one call; there is no incremental variant here.
std::array<uint8_t, 64> PackageSigningKey::Sign(std::span<const uint8_t> message) const {
    DigestContext context(EVP_MD_CTX_new());
    std::array<uint8_t, 64> signature{};
    size_t length = signature.size();
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
        length != signature.size()) {
        KeyError("Cannot sign");
    }
    return signature;
}

// The reported Key is filled in before the length check, so Malformed can carry it too.
SignatureCheck VerifyPackageSignature(std::span<const uint8_t> package, std::span<const PackagePublicKey> trusted) {
    SignatureCheck check;
    SignatureBlock block;
    std::string damage;
    switch (FindSignatureBlock(package, block, damage)) {
        case BlockWalk::Unsigned:
            check.Status = SignatureStatus::Unsigned;
            check.Reason = "pakiet nie jest podpisany";
            return check;
        case BlockWalk::Damaged:
            check.Status = SignatureStatus::Malformed;
            check.Reason = "uszkodzony pakiet: " + damage;
            return check;
        case BlockWalk::Signed:
            break;
    }
    check.Key = block.Key;
    // The record names the byte count it covers; it must match where the block actually starts, or
    // the signature would cover other bytes.
    if (block.SignedLength != block.Offset) {
        check.Status = SignatureStatus::Malformed;
        check.Reason = "uszkodzony pakiet: podpis obejmuje inną liczbę bajtów niż pakiet";
        return check;
    }
    // Checked before verifying, so a package signed by an untrusted key is never hashed.
    if (std::find(trusted.begin(), trusted.end(), block.Key) == trusted.end()) {
        check.Status = SignatureStatus::UnknownKey;
        check.Reason = "pakiet podpisano kluczem spoza ustawienia PackageKeys (" + PublicKeyText(block.Key) + ")";
        return check;
    }
    // Hashes exactly the bytes before the block, the same span SignPackage signed.
    if (!VerifyWith(block.Key, SignedMessage(package.first(block.Offset)), block.Signature)) {
        check.Status = SignatureStatus::BadSignature;
        check.Reason = "podpis nie zgadza się z zawartością pakietu";
        return check;
    }
    check.Status = SignatureStatus::Valid;
    return check;
}

// Damaged and Unsigned both fall back to the whole length.
size_t UnsignedLength(std::span<const uint8_t> package) {
    SignatureBlock block;
    std::string damage;
    return FindSignatureBlock(package, block, damage) == BlockWalk::Signed ? block.Offset : package.size();
}

std::vector<uint8_t> SignPackage(std::span<const uint8_t> package, const PackageSigningKey& key) {
    // Re-signing a signed package therefore replaces its old signature instead of stacking a
    // second one.
    const std::span<const uint8_t> content = package.first(UnsignedLength(package));
    // The signature entry must be read as an entry of its own after the others: the plain data has to end exactly
    // after a whole entry, and no entry may already carry the reserved name.
    MemoryStream plain;
    try {
        TMJFlzwr1 decompressor;
        decompressor.DecompressContainer(content, plain);
    } catch (const std::exception& e) {
        throw EPackageKeyError(std::string("The package cannot be read: ") + e.what());
    }
    std::vector<PackageEntry> entries;
    try {
        entries = ReadPackageEntries(plain.Data());
    } catch (const std::exception& e) {
        throw EPackageKeyError(std::string("The package cannot be read: ") + e.what());
    }
    // With no entries the plain data must be empty too; otherwise trailing bytes would make the
    // appended entry be read at the wrong place.
    const int64_t end = entries.empty() ? 0 : entries.back().offset + entries.back().size;
    if (end != static_cast<int64_t>(plain.Data().size())) {
        throw EPackageKeyError("The package's data does not end with a whole entry; it cannot carry a signature");
    }
    for (const PackageEntry& entry : entries) {
        if (entry.name == kSignatureEntryName) {
            throw EPackageKeyError("The package already holds an entry named \"" + std::string(kSignatureEntryName) +
                                   "\"");
        }
    }

    // Signs only `content`, so the new block itself is outside the signed bytes.
    const std::array<uint8_t, 64> signature = key.Sign(SignedMessage(content));
    const PackagePublicKey publicKey = key.PublicKey();
    std::vector<uint8_t> signedPackage(content.begin(), content.end());
    signedPackage.reserve(content.size() + kSignatureBlockSize);
    // A stored block of kind 0, whose head gives the payload length of 132 bytes.
    signedPackage.push_back(0);  // a stored block
    PutFixed32(signedPackage, static_cast<uint32_t>(kSignatureBlockSize - kBlockHeadSize));
    PutFixed32(signedPackage, static_cast<uint32_t>(kSignatureEntryName.size()));
    signedPackage.insert(signedPackage.end(), kSignatureEntryName.begin(), kSignatureEntryName.end());
    PutFixed32(signedPackage, static_cast<uint32_t>(kSignatureRecordSize));
    signedPackage.insert(signedPackage.end(), kRecordMagic.begin(), kRecordMagic.end());
    signedPackage.insert(signedPackage.end(), publicKey.begin(), publicKey.end());
    // The content length written here equals the block's offset, which VerifyPackageSignature
    // requires.
    PutFixed64(signedPackage, content.size());
    signedPackage.insert(signedPackage.end(), signature.begin(), signature.end());
    return signedPackage;
}

}  // namespace revanto
