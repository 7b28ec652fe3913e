// kvtool keygen, sign, verify and pack --sign; and kvtool unpack against what another user plants in its folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "fixtures/kvtool_run.h"
#include "fixtures/package_builder.h"
#include "install/lzrw1.h"
#include "install/package_entries.h"
#include "install/package_signature.h"
#include "platform/stream.h"
#include "tools/kvtool.h"

namespace revanto {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using testing::ExpectOneLineFailure;
using Result = testing::KvtoolResult;

std::string ReadText(const fs::path& file) {
    const Bytes b = ReadFileBytes(file);
    return std::string(b.begin(), b.end());
}

mode_t ModeOf(const fs::path& path) {
    struct stat info {};
    // lstat reports the entry itself, so a link at this path is never confused with its target.
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class KvtoolSigning : public testing::ScratchFolder {
protected:
    void SetUp() override {
        ScratchFolder::SetUp();
        WriteText("lib", "the update library");
        WriteText("files", "Korvena.exe\r\n");
        // The key is made under umask 0, so the later 0600 check proves that keygen sets the mode
        // itself.
        const mode_t old = ::umask(0);
        const Result made = testing::RunKvtool({"keygen", Path("keys")});
        ::umask(old);
        ASSERT_EQ(made.status, 0) << made.err;
        // keygen prints the public key text on its first line; everything after the first newline
        // is dropped.
        publicKey_ = made.out.substr(0, made.out.find('\n'));
    }
    void WriteText(const std::string& name, const std::string& text) {
        WriteFileBytes(dir_ / name, text.data(), text.size());
    }
    // Options such as --sign come before the output path. The inputs are two "name=path" entries,
    // uaktualnienie.bpl and FILES.
    Result Pack(const std::vector<std::string>& options, const std::string& out) {
        kvtool::Args args = {"pack"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {Path(out), "uaktualnienie.bpl=" + Path("lib"), "FILES=" + Path("files")});
        return testing::RunKvtool(args);
    }
    // This is where keygen writes the private key inside the folder it is given.
    std::string KeyFile() const { return Path("keys/package-signing.key"); }

    std::string publicKey_;
};

TEST_F(KvtoolSigning, KeygenWritesAPrivateKeyForItsOwnerAndPrintsThePublicKey) {
    EXPECT_EQ(publicKey_.size(), 44u);
    EXPECT_EQ(ParsePackageKeys(publicKey_).size(), 1u);
    EXPECT_EQ(ModeOf(KeyFile()), 0600u);  // even under umask 0
    EXPECT_EQ(ReadText(Path("keys/package-signing.pub")), publicKey_ + "\n");
    EXPECT_EQ(PublicKeyText(PackageSigningKey::ReadPemFile(KeyFile()).PublicKey()), publicKey_);

    // A second key is never written over the first.
    const std::string before = ReadText(KeyFile());
    ExpectOneLineFailure(testing::RunKvtool({"keygen", Path("keys")}), "package-signing.key");
    EXPECT_EQ(ReadText(KeyFile()), before);
    ExpectOneLineFailure(testing::RunKvtool({"keygen"}), "usage");
}

TEST_F(KvtoolSigning, APackageSignedWhenPackedVerifiesWithItsKeyAndNoOther) {
    ASSERT_EQ(Pack({"--sign", KeyFile()}, "signed.kvu").status, 0);
    const Result byText = testing::RunKvtool({"verify", Path("signed.kvu"), publicKey_});
    EXPECT_EQ(byText.status, 0) << byText.err;
    EXPECT_EQ(byText.out, Path("signed.kvu") + ": signed by " + publicKey_ + "\n");
    // The trusted key can be given as its text or as the path of the .pub file.
    const Result byFile = testing::RunKvtool({"verify", Path("signed.kvu"), Path("keys/package-signing.pub")});
    EXPECT_EQ(byFile.status, 0) << byFile.err;

    const std::string other = PublicKeyText(PackageSigningKey::Generate().PublicKey());
    ExpectOneLineFailure(testing::RunKvtool({"verify", Path("signed.kvu"), other}), "spoza ustawienia PackageKeys");
    // Verification passes when any one of the listed keys matches.
    EXPECT_EQ(testing::RunKvtool({"verify", Path("signed.kvu"), other, publicKey_}).status, 0);

    // One changed byte anywhere in the signed bytes.
    Bytes damaged = ReadFileBytes(Path("signed.kvu"));
    // Flipping one bit a third of the way into the file must make verification fail.
    damaged[damaged.size() / 3] ^= 0x04;
    WriteFileBytes(dir_ / "damaged.kvu", damaged.data(), damaged.size());
    ExpectOneLineFailure(testing::RunKvtool({"verify", Path("damaged.kvu"), publicKey_}), "is refused");

    ExpectOneLineFailure(testing::RunKvtool({"verify", Path("signed.kvu"), "not-a-key"}), "not a package public key");
    ExpectOneLineFailure(testing::RunKvtool({"verify", Path("signed.kvu")}), "usage");
}

TEST_F(KvtoolSigning, SignAddsOrReplacesTheSignatureInPlace) {
    ASSERT_EQ(Pack({}, "p.kvu").status, 0);
    const Bytes plain = ReadFileBytes(Path("p.kvu"));
    // A package packed without --sign carries no signature at all.
    ExpectOneLineFailure(testing::RunKvtool({"verify", Path("p.kvu"), publicKey_}), "nie jest podpisany");
    // The mode is set to 0640 here and checked after signing, which shows sign rewrites the file
    // without resetting its mode.
    ASSERT_EQ(::chmod(Path("p.kvu").c_str(), 0640), 0);

    ASSERT_EQ(testing::RunKvtool({"sign", Path("p.kvu"), KeyFile()}).status, 0);
    EXPECT_EQ(testing::RunKvtool({"verify", Path("p.kvu"), publicKey_}).status, 0);
    EXPECT_EQ(ModeOf(Path("p.kvu")), 0640u);
    const Bytes signedOnce = ReadFileBytes(Path("p.kvu"));
    // The unsigned file's bytes are a prefix of the signed file, so signing adds data after the
    // package rather than changing it.
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), signedOnce.begin()));  // the package's own bytes stay

    ASSERT_EQ(testing::RunKvtool({"keygen", Path("other")}).status, 0);
    ASSERT_EQ(testing::RunKvtool({"sign", Path("p.kvu"), Path("other/package-signing.key")}).status, 0);
    // Re-signing with another key keeps the size: the old signature is replaced, not joined by a
    // second one.
    EXPECT_EQ(ReadFileBytes(Path("p.kvu")).size(), signedOnce.size());
    EXPECT_NE(testing::RunKvtool({"verify", Path("p.kvu"), publicKey_}).status, 0);
    EXPECT_EQ(testing::RunKvtool({"verify", Path("p.kvu"), Path("other/package-signing.pub")}).status, 0);

    // "files" holds text, not a key, so sign must refuse it.
    ExpectOneLineFailure(testing::RunKvtool({"sign", Path("p.kvu"), Path("files")}), "no private key");
    ExpectOneLineFailure(testing::RunKvtool({"sign", Path("p.kvu")}), "usage");
}

TEST_F(KvtoolSigning, PackWithAKeyThatCannotBeReadWritesNothing) {
    ExpectOneLineFailure(Pack({"--sign", Path("missing.key")}, "p.kvu"), "missing.key");
    EXPECT_FALSE(fs::exists(Path("p.kvu")));
    // ".kvsignature" cannot be given as an entry name.
    ExpectOneLineFailure(testing::RunKvtool({"pack", Path("p.kvu"), ".kvsignature=" + Path("lib")}), "reserved");
}

TEST_F(KvtoolSigning, UnpackingASignedPackageWritesOnlyItsEntries) {
    ASSERT_EQ(Pack({"--sign", KeyFile()}, "signed.kvu").status, 0);
    fs::create_directories(dir_ / "out");
    ASSERT_EQ(testing::RunKvtool({"unpack", Path("signed.kvu"), Path("out")}).status, 0);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_ / "out")) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    // Only the two packed entries appear in the output folder; no separate file holds the
    // signature.
    EXPECT_EQ(names, (std::vector<std::string>{"FILES", "uaktualnienie.bpl"}));
}

// ----- kvtool unpack and what another user left in the folder ---------------------------------------------------

class KvtoolUnpackInto : public KvtoolSigning {
protected:
    // "outside/victim" sits beside the output folder. Its text "victim" has to survive every
    // unpack.
    void SetUp() override {
        KvtoolSigning::SetUp();
        fs::create_directories(dir_ / "out");
        fs::create_directories(dir_ / "outside");
        WriteText("outside/victim", "victim");
    }
};

TEST_F(KvtoolUnpackInto, ALinkOrHardLinkAtAnEntrysNameIsReplacedNotWrittenThrough) {
    // The link at FILES and the hard link at uaktualnienie.bpl both lead to the victim file.
    fs::create_symlink(dir_ / "outside" / "victim", dir_ / "out" / "FILES");
    fs::create_hard_link(dir_ / "outside" / "victim", dir_ / "out" / "uaktualnienie.bpl");
    ASSERT_EQ(Pack({}, "p.kvu").status, 0);
    const Result r = testing::RunKvtool({"unpack", Path("p.kvu"), Path("out")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The victim is unchanged even through the hard link, so the entries were written as new files
    // at those names.
    EXPECT_EQ(ReadText(dir_ / "outside" / "victim"), "victim");
    EXPECT_FALSE(fs::is_symlink(dir_ / "out" / "FILES"));
    EXPECT_EQ(ReadText(dir_ / "out" / "FILES"), "Korvena.exe\r\n");
    EXPECT_EQ(ReadText(dir_ / "out" / "uaktualnienie.bpl"), "the update library");
}

TEST_F(KvtoolUnpackInto, AFolderLinkOnAnEntrysWayIsRefusedBeforeAnythingIsWritten) {
    // "sub" inside the output folder is a folder link that points outside it.
    fs::create_directory_symlink(dir_ / "outside", dir_ / "out" / "sub");
    ASSERT_EQ(testing::RunKvtool({"pack", Path("p.kvu"), "first=" + Path("lib"), "sub\\x.dll=" + Path("lib")}).status,
              0);
    ExpectOneLineFailure(testing::RunKvtool({"unpack", Path("p.kvu"), Path("out")}), "symbolic link");
    EXPECT_FALSE(fs::exists(dir_ / "outside" / "x.dll"));
    // "first" is packed before "sub\\x.dll" yet is absent, so every entry's path is checked before
    // anything is written.
    EXPECT_FALSE(fs::exists(dir_ / "out" / "first"));
}

// A 1.8 MB package of a million empty entries once made kvtool unpack use 515 MB: now it is refused by its entry
// count, and the process stays small. Peak memory is read from the child's resource usage.
TEST_F(KvtoolUnpackInto, AnEntryBombIsRefusedInBoundedMemory) {
    {
        MemoryStream plain;
        const Bytes nothing;
        // The entries are built in memory, one million empty entries all named "a".
        for (int i = 0; i < 1000000; ++i) {
            WritePackageEntry(plain, "a", nothing);
        }
        plain.SetPosition(0);
        FileStream out(dir_ / "bomb.kvu", FileStream::Mode::Create);
        TMJFlzwr1().CompressStream(plain, 0, out);
    }
    // The child is forked and exec'd here so that wait4 reports that process's own resource usage;
    // stderr goes to /dev/null.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::execl(KVTOOL_PATH, "kvtool", "unpack", Path("bomb.kvu").c_str(), Path("out").c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // The output folder stays empty because the package is refused before any entry is written.
    EXPECT_TRUE(fs::is_empty(dir_ / "out"));
    // On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives MiB.
    const long peakMiB = usage.ru_maxrss / 1024;
    RecordProperty("PeakMemoryMiB", static_cast<int>(peakMiB));
    std::cout << "kvtool unpack of a " << fs::file_size(dir_ / "bomb.kvu") << "-byte entry bomb: peak " << peakMiB
              << " MiB\n";
    EXPECT_LT(peakMiB, 96);
}

}  // namespace
}  // namespace revanto
