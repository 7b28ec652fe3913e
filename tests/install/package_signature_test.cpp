/*
 * These tests cover how update packages are signed and checked. Public keys are read from setting
 * text, private keys from PEM files, and a signature is appended to a package container and later
 * verified against a list of trusted keys. A check returns one of Valid, UnknownKey, Unsigned,
 * BadSignature or Malformed, with a reason. Packages come from the MakePackage fixture, signed
 * when a key is passed. The fixture trusts only key_, so other_ stands for a signer that is not
 * trusted.
 */
#include "install/package_signature.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fixtures/package_builder.h"
#include "install/lzrw1.h"
#include "install/package_entries.h"
#include "platform/stream.h"

namespace revanto {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using fixtures::MakePackage;
using fixtures::TextBytes;

// The same seed always gives the same bytes, so a failing package can be rebuilt exactly; the cast
// keeps only the low 8 bits of each 32-bit draw.
Bytes RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (uint8_t& b : bytes) {
        b = static_cast<uint8_t>(random());
    }
    return bytes;
}

// Built once on first call and shared by every test. It mixes random binary data, a CRLF list with
// a backslash path, 5000 repeats of one letter and an empty entry.
const fixtures::PackageEntries& SampleEntries() {
    static const fixtures::PackageEntries entries = {
        {"uaktualnienie.bpl", RandomBytes(3000, 1)},
        {"FILES", TextBytes("Korvena.exe\r\nModuly\\Kadry.bpl\r\n")},
        {"$$$0", TextBytes(std::string(5000, 'K'))},
        {"$$$1", {}},
    };
    return entries;
}

// Members initialise in declaration order, so key_ exists before trusted_ copies its public key;
// fresh keys are generated for each test.
class PackageSignature : public ::testing::Test {
protected:
    PackageSigningKey key_ = PackageSigningKey::Generate();
    PackageSigningKey other_ = PackageSigningKey::Generate();
    std::vector<PackagePublicKey> trusted_{key_.PublicKey()};
};

// ----- Keys -----------------------------------------------------------------------------------------------------

TEST_F(PackageSignature, PublicKeyTextRoundTripsThroughTheSettingInAnySeparation) {
    const std::string a = PublicKeyText(key_.PublicKey());
    const std::string b = PublicKeyText(other_.PublicKey());
    // 32 key bytes in base64 take 11 four-character groups, 44 characters, the last group ending
    // in one "=".
    EXPECT_EQ(a.size(), 44u);
    // Space, comma, semicolon with CRLF, and runs of mixed separators at either end must all split
    // the same way and keep the keys in order.
    for (const std::string& text : {a + " " + b, a + "," + b, a + ";\r\n" + b, "  " + a + " ;, " + b + " "}) {
        const std::vector<PackagePublicKey> keys = ParsePackageKeys(text);
        ASSERT_EQ(keys.size(), 2u) << text;
        EXPECT_EQ(keys[0], key_.PublicKey());
        EXPECT_EQ(keys[1], other_.PublicKey());
    }
    // A setting that is empty or holds only separators yields no keys rather than an error.
    EXPECT_TRUE(ParsePackageKeys("").empty());
    EXPECT_TRUE(ParsePackageKeys(" ;, ").empty());
}

TEST_F(PackageSignature, TextsThatAreNotKeysAreRefused) {
    const std::string good = PublicKeyText(key_.PublicKey());
    // The last character before "=" carries two unused low bits: setting one gives the same 32 bytes in a text
    // that is not the key's own, which a setting must not hold.
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string unusedBitsSet = good;
    // 43 characters carry 258 bits for 256 key bits, so the character at index 42 has two spare
    // bits; XOR 1 on its alphabet index sets one of them.
    unusedBitsSet[42] = kAlphabet[kAlphabet.find(good[42]) ^ 1];
    // The cases are too short, 31 bytes (two pads), one character missing, one extra, a character
    // outside the alphabet, and spare bits set.
    const std::string bad[] = {"x",
                               "AAAA",
                               "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",
                               good.substr(0, 43),
                               good + "A",
                               "#" + good.substr(1),
                               unusedBitsSet};
    for (const std::string& text : bad) {
        EXPECT_THROW(ParsePackageKeys(text), EPackageKeyError) << text;
        // One bad key after a good one still throws, so a setting is taken whole or not at all.
        EXPECT_THROW(ParsePackageKeys(good + " " + text), EPackageKeyError) << text;
    }
}

TEST_F(PackageSignature, PrivateKeyPemReadsBackAsTheSameKey) {
    // The process id in the name keeps test processes running at the same time off each other's
    // file.
    const fs::path file = fs::temp_directory_path() / ("kvsign-" + std::to_string(::getpid()) + ".key");
    {
        // The braces end the stream before the file is read back.
        FileStream out(file, FileStream::Mode::Create);
        const std::string pem = key_.Pem();
        out.WriteBuffer(pem.data(), static_cast<int64_t>(pem.size()));
    }
    EXPECT_NE(key_.Pem().find("BEGIN PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(PackageSigningKey::ReadPemFile(file).PublicKey(), key_.PublicKey());
    {
        FileStream out(file, FileStream::Mode::Create);
        out.WriteBuffer("nothing", 7);
    }
    // A file that is not PEM and, after removal, a missing file both give the same key error.
    EXPECT_THROW(PackageSigningKey::ReadPemFile(file), EPackageKeyError);
    fs::remove(file);
    EXPECT_THROW(PackageSigningKey::ReadPemFile(file), EPackageKeyError);
}

// ----- Signing and verifying ------------------------------------------------------------------------------------

TEST_F(PackageSignature, ASignedPackageVerifiesWithItsKeyOnly) {
    const Bytes package = MakePackage(SampleEntries(), &key_);
    const SignatureCheck valid = VerifyPackageSignature(package, trusted_);
    EXPECT_EQ(valid.Status, SignatureStatus::Valid) << valid.Reason;
    EXPECT_EQ(valid.Key, key_.PublicKey());
    EXPECT_TRUE(valid.Reason.empty());

    // The signer's key need not come first in the trusted list.
    const std::vector<PackagePublicKey> both{other_.PublicKey(), key_.PublicKey()};
    EXPECT_EQ(VerifyPackageSignature(package, both).Status, SignatureStatus::Valid);

    const std::vector<PackagePublicKey> otherOnly{other_.PublicKey()};
    const SignatureCheck unknown = VerifyPackageSignature(package, otherOnly);
    EXPECT_EQ(unknown.Status, SignatureStatus::UnknownKey);
    // The reason names the signer's key text, so it can be copied into the setting.
    EXPECT_NE(unknown.Reason.find(PublicKeyText(key_.PublicKey())), std::string::npos) << unknown.Reason;
}

TEST_F(PackageSignature, AnUnsignedPackageIsUnsigned) {
    const SignatureCheck check = VerifyPackageSignature(MakePackage(SampleEntries()), trusted_);
    EXPECT_EQ(check.Status, SignatureStatus::Unsigned);
    EXPECT_EQ(check.Reason, "pakiet nie jest podpisany");
}

// Every byte of a signed package matters: one changed byte anywhere, in the container, the signed data, the
// signature entry or the signature itself, and the package is no longer Valid.
TEST_F(PackageSignature, OneChangedByteAnywhereIsRefused) {
    const Bytes package = MakePackage(SampleEntries(), &key_);
    // Each byte is tried with its lowest and its highest bit flipped; ASSERT stops at the first
    // miss instead of reporting thousands.
    for (size_t at = 0; at < package.size(); ++at) {
        for (uint8_t flip : {uint8_t(0x01), uint8_t(0x80)}) {
            Bytes damaged = package;
            damaged[at] ^= flip;
            ASSERT_NE(VerifyPackageSignature(damaged, trusted_).Status, SignatureStatus::Valid)
                << "byte " << at << " of " << package.size() << " changed by " << int(flip);
        }
    }
}

TEST_F(PackageSignature, BytesAddedOrCutAreRefused) {
    const Bytes package = MakePackage(SampleEntries(), &key_);
    Bytes longer = package;
    longer.push_back(0);
    EXPECT_NE(VerifyPackageSignature(longer, trusted_).Status, SignatureStatus::Valid);
    // A stored block appended after the signature: the signature is no longer the last block.
    Bytes extraBlock = package;
    extraBlock.insert(extraBlock.end(), {0, 1, 0, 0, 0, 'x'});
    // Unsigned rather than Malformed: the container still parses, but its last block is no longer
    // the signature.
    EXPECT_EQ(VerifyPackageSignature(extraBlock, trusted_).Status, SignatureStatus::Unsigned);
    // The cuts run from one byte to the whole package, the last leaving empty input.
    for (size_t cut : {size_t(1), size_t(64), size_t(112), package.size() - 17, package.size()}) {
        const Bytes shorter(package.begin(), package.end() - static_cast<std::ptrdiff_t>(cut));
        EXPECT_NE(VerifyPackageSignature(shorter, trusted_).Status, SignatureStatus::Valid) << cut;
    }
}

// The signed bytes of one package under the signature of another: the signature covers the length and content.
TEST_F(PackageSignature, ASignatureMovedToAnotherPackageIsRefused) {
    const Bytes first = MakePackage(SampleEntries(), &key_);
    fixtures::PackageEntries changed = SampleEntries();
    // Entry 2 is "$$$0": its last letter changes, so both packages carry data of the same length
    // but different content.
    changed[2].second.back() = 'X';
    const Bytes second = MakePackage(changed, &key_);
    const size_t firstSigned = UnsignedLength(first);
    const size_t secondSigned = UnsignedLength(second);
    // The signed part of the second package is joined to the signature part of the first, cut at
    // each one's UnsignedLength.
    Bytes forged(second.begin(), second.begin() + static_cast<std::ptrdiff_t>(secondSigned));
    forged.insert(forged.end(), first.begin() + static_cast<std::ptrdiff_t>(firstSigned), first.end());
    EXPECT_NE(VerifyPackageSignature(forged, trusted_).Status, SignatureStatus::Valid);
}

TEST_F(PackageSignature, SigningAgainReplacesTheSignature) {
    const Bytes unsignedPackage = MakePackage(SampleEntries());
    const Bytes once = SignPackage(unsignedPackage, key_);
    const Bytes again = SignPackage(once, other_);
    // Equal sizes show that the second signing replaces the first signature instead of adding
    // another.
    EXPECT_EQ(once.size(), again.size());
    EXPECT_EQ(UnsignedLength(once), unsignedPackage.size());
    EXPECT_EQ(UnsignedLength(again), unsignedPackage.size());
    const std::vector<PackagePublicKey> otherOnly{other_.PublicKey()};
    EXPECT_EQ(VerifyPackageSignature(again, otherOnly).Status, SignatureStatus::Valid);
    EXPECT_EQ(VerifyPackageSignature(again, trusted_).Status, SignatureStatus::UnknownKey);
    // For an unsigned package UnsignedLength is its full size.
    EXPECT_EQ(UnsignedLength(unsignedPackage), unsignedPackage.size());
}

// What an updater that knows nothing of signatures sees: every entry as before, plus one small entry.
TEST_F(PackageSignature, AnUpdaterWithoutSignaturesReadsEveryEntryAsBefore) {
    const Bytes package = MakePackage(SampleEntries(), &key_);
    MemoryStream plain;
    ViewStream source(package.data(), static_cast<int64_t>(package.size()));
    // The whole container is decompressed with no knowledge of signatures; the entries are then
    // read from the plain bytes.
    TMJFlzwr1().DecompressStream(source, 0, plain, true);
    const std::vector<PackageEntry> entries = ReadPackageEntries(plain.Data());
    ASSERT_EQ(entries.size(), SampleEntries().size() + 1);
    for (size_t i = 0; i < SampleEntries().size(); ++i) {
        EXPECT_EQ(entries[i].name, SampleEntries()[i].first);
        const Bytes data(plain.Data().begin() + entries[i].offset,
                         plain.Data().begin() + entries[i].offset + entries[i].size);
        EXPECT_EQ(data, SampleEntries()[i].second) << entries[i].name;
    }
    EXPECT_EQ(entries.back().name, kSignatureEntryName);
    // The signature entry is last and has the fixed record size.
    EXPECT_EQ(entries.back().size, static_cast<int64_t>(kSignatureRecordSize));
}

TEST_F(PackageSignature, PackagesThatCannotCarryASignatureAreNotSigned) {
    // Plain data ending in one stray byte: the signature entry would be read out of step.
    MemoryStream plain;
    WritePackageEntry(plain, "FILES", TextBytes("x"));
    // The stray byte after a complete entry leaves the plain data ending mid-entry.
    plain.WriteBuffer("!", 1);
    // Compression reads from the current position, so the stream is rewound first.
    plain.SetPosition(0);
    MemoryStream container;
    TMJFlzwr1().CompressStream(plain, 0, container);
    // Signing throws a key error, not a verifier status.
    EXPECT_THROW(SignPackage(container.Data(), key_), EPackageKeyError);
    // An entry that already carries the reserved name.
    EXPECT_THROW(SignPackage(MakePackage({{std::string(kSignatureEntryName), TextBytes("x")}}), key_),
                 EPackageKeyError);
    // Not a container at all.
    EXPECT_THROW(SignPackage(TextBytes("just text, no container"), key_), EPackageKeyError);
}

TEST_F(PackageSignature, DamagedContainersAreMalformedNotValid) {
    const Bytes package = MakePackage(SampleEntries(), &key_);
    Bytes blockPastEnd = package;
    blockPastEnd[18] = 0xFF;  // the first block's length, far past the end
    blockPastEnd[19] = 0xFF;
    blockPastEnd[20] = 0xFF;
    EXPECT_EQ(VerifyPackageSignature(blockPastEnd, trusted_).Status, SignatureStatus::Malformed);
    // Input too short to be a container, and empty input, are Malformed too.
    EXPECT_EQ(VerifyPackageSignature(TextBytes("short"), trusted_).Status, SignatureStatus::Malformed);
    EXPECT_EQ(VerifyPackageSignature({}, trusted_).Status, SignatureStatus::Malformed);
}

// A package large enough to be hashed on several threads verifies, and a change in its last chunk is caught.
TEST_F(PackageSignature, ALargePackageIsHashedWholeOnEveryCore) {
    // 40 << 20 is 40 MiB of random data.
    const fixtures::PackageEntries entries = {{"uaktualnienie.bpl", RandomBytes(40 << 20, 7)}};
    const Bytes package = MakePackage(entries, &key_);
    EXPECT_EQ(VerifyPackageSignature(package, trusted_).Status, SignatureStatus::Valid);
    Bytes damaged = package;
    damaged[UnsignedLength(package) - 1] ^= 1;
    // A container that still parses but whose signed bytes changed gives BadSignature, not
    // Malformed.
    EXPECT_EQ(VerifyPackageSignature(damaged, trusted_).Status, SignatureStatus::BadSignature);
    damaged = package;
    // This byte lies past the first kSignatureChunkSize bytes, so a change outside the first chunk
    // must also be seen.
    damaged[kSignatureChunkSize + 3] ^= 1;
    EXPECT_EQ(VerifyPackageSignature(damaged, trusted_).Status, SignatureStatus::BadSignature);
}

}  // namespace
}  // namespace revanto
