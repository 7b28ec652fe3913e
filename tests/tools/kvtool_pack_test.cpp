/*
 * Drives kvtool pack and unpack and kvtool container compress and decompress through the scratch
 * folder: round trips of mixed data, output compared byte for byte with the library compressor at
 * 64K blocks, refused arguments and names, damaged inputs that fail with one line and leave no
 * output, and the exit status of the real process.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fixtures/kvtool_run.h"
#include "install/lzrw1.h"
#include "platform/stream.h"
#include "tools/kvtool.h"

namespace revanto {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

using testing::ExpectOneLineFailure;
using Result = testing::KvtoolResult;

// Put writes the bytes under dir_ and returns the path as a string for the command line.
class KvtoolFiles : public testing::ScratchFolder {
protected:
    std::string Put(const std::string& name, const Bytes& data) {
        WriteFileBytes(dir_ / name, data.data(), data.size());
        return Path(name);
    }

    // Mixed alternates runs of 1000 bytes, a 23-character text repeated for even runs and seeded
    // random bytes for odd ones, so the data is partly compressible and always the same for a
    // seed: bytes 0 to 999 are text, 1000 to 1999 random.
    static Bytes Mixed(size_t n, uint32_t seed) {
        std::mt19937 rng(seed);
        Bytes b(n);
        for (size_t i = 0; i < n; ++i) {
            b[i] = (i / 1000) % 2 ? uint8_t(rng()) : uint8_t("INSERT INTO kv_opcje;\r\n"[i % 23]);
        }
        return b;
    }
};

TEST_F(KvtoolFiles, PackThenUnpackGivesTheSameFiles) {
    const Bytes library = Mixed(300000, 1);
    const Bytes list = {'F', 'I', 'L', 'E', 'S', '\r', '\n'};
    const Bytes polish = {'z', 'a', 0xC5, 0xBC};
    std::string a = Put("lib.bin", library);
    std::string b = Put("files.txt", list);
    std::string c = Put("empty", {});
    std::string d = Put("pl", polish);
    // Entry names cover a backslash subfolder, Polish letters, an empty file and one source stored
    // under two names; the package must come out smaller than the library alone, so compression
    // really happened.
    Result packed = testing::RunKvtool({"pack", Path("package.kvp"), "uaktualnienie.bpl=" + a, "FILES=" + b,
                                        "$$$0=" + c, "Łódź.txt=" + d, "sub\\x.dll=" + b});
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_LT(fs::file_size(Path("package.kvp")), library.size());

    // The out folder and its sub folder exist before unpacking, and every file must come back byte
    // for byte.
    fs::create_directories(dir_ / "out" / "sub");
    Result unpacked = testing::RunKvtool({"unpack", Path("package.kvp"), Path("out")});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    EXPECT_EQ(ReadFileBytes(dir_ / "out" / "uaktualnienie.bpl"), library);
    EXPECT_EQ(ReadFileBytes(dir_ / "out" / "FILES"), list);
    EXPECT_EQ(ReadFileBytes(dir_ / "out" / "$$$0"), Bytes{});
    EXPECT_EQ(ReadFileBytes(dir_ / "out" / "Łódź.txt"), polish);
    EXPECT_EQ(ReadFileBytes(dir_ / "out" / "sub" / "x.dll"), list);
}

// Refusals: no entries, an entry without '=', a name climbing out with "..", a name outside
// Windows-1250, and a source file that does not exist.
TEST_F(KvtoolFiles, PackRefusesBadArgumentsAndNames) {
    std::string a = Put("a", {'a'});
    ExpectOneLineFailure(testing::RunKvtool({"pack", Path("p")}), "usage");
    ExpectOneLineFailure(testing::RunKvtool({"pack", Path("p"), a}), "NAME=PATH");
    ExpectOneLineFailure(testing::RunKvtool({"pack", Path("p"), "..\\evil=" + a}), "outside the package folder");
    ExpectOneLineFailure(testing::RunKvtool({"pack", Path("p"), "日本=" + a}), "Windows-1250");
    ExpectOneLineFailure(testing::RunKvtool({"pack", Path("p"), "x=" + Path("missing")}), "missing");
}

TEST_F(KvtoolFiles, ContainerRoundTripForEveryBlockSize) {
    const Bytes plain = Mixed(600000, 2);
    std::string in = Put("in", plain);
    // The empty size passes no flag and so tests the default; both K and k suffixes are accepted,
    // and "all" is tried too.
    for (std::string size : {"", "64K", "128k", "256K", "512K", "1M", "2M", "4M", "8M", "all"}) {
        SCOPED_TRACE(size);
        kvtool::Args args = {"container", "compress"};
        if (!size.empty()) {
            args.insert(args.end(), {"--block-size", size});
        }
        args.insert(args.end(), {in, Path("c")});
        Result c = testing::RunKvtool(args);
        ASSERT_EQ(c.status, 0) << c.err;
        Result d = testing::RunKvtool({"container", "decompress", Path("c"), Path("back")});
        ASSERT_EQ(d.status, 0) << d.err;
        EXPECT_EQ(ReadFileBytes(Path("back")), plain);
        if (size == "64K") {
            // The same bytes as the library writes with that block size.
            TMJFlzwr1 z;
            z.BlockSize = Block64;
            MemoryStream src(plain);
            MemoryStream expected;
            z.CompressStream(src, 0, expected);
            EXPECT_EQ(ReadFileBytes(Path("c")), expected.Data());
        }
    }
}

TEST_F(KvtoolFiles, BadBlockSizeAndBadUse) {
    std::string in = Put("in", {'x'});
    // An unsupported size must fail before anything is written, so the output file does not exist
    // afterwards.
    ExpectOneLineFailure(testing::RunKvtool({"container", "compress", "--block-size", "3K", in, Path("c")}),
                         "block size");
    EXPECT_FALSE(fs::exists(Path("c")));
    ExpectOneLineFailure(testing::RunKvtool({"container", "compress", "--block-size"}), "--block-size");
    ExpectOneLineFailure(testing::RunKvtool({"container", "squash", in, Path("c")}), "usage");
    ExpectOneLineFailure(testing::RunKvtool({"container", "decompress", in}), "usage");
}

// A valid package is damaged two ways, cut short by 10 bytes and given a wrong first byte; each
// must fail with one line and leave the out folder empty.
TEST_F(KvtoolFiles, DamagedInputsFailWithOneLine) {
    std::string a = Put("a", Mixed(5000, 3));
    ASSERT_EQ(testing::RunKvtool({"pack", Path("p"), "a=" + a}).status, 0);
    Bytes package = ReadFileBytes(Path("p"));

    Bytes cut(package.begin(), package.end() - 10);
    std::string cutPath = Put("cut", cut);
    fs::create_directory(dir_ / "out");
    ExpectOneLineFailure(testing::RunKvtool({"unpack", cutPath, Path("out")}), "runs past the end");
    EXPECT_TRUE(fs::is_empty(dir_ / "out"));

    Bytes badMagic = package;
    badMagic[0] = '#';
    ExpectOneLineFailure(testing::RunKvtool({"unpack", Put("magic", badMagic), Path("out")}),
                         "Invalid Compression Header detected");
    // Decompressing the cut file must not leave a partial output file behind.
    ExpectOneLineFailure(testing::RunKvtool({"container", "decompress", cutPath, Path("plain")}), "runs past the end");
    EXPECT_FALSE(fs::exists(Path("plain")));  // no half-written output
    ExpectOneLineFailure(testing::RunKvtool({"unpack", Path("p"), Path("nowhere")}), "does not exist");
}

// The binary runs through the shell to see its real exit status and to count stderr lines: exactly
// one newline for the refused block size, and status 0 for a valid run.
TEST_F(KvtoolFiles, TheProgramExitsWithStatusOne) {
    std::string in = Put("in", {'x'});
    std::string command = std::string(KVTOOL_PATH) + " container compress --block-size 3K '" + in + "' '" + Path("c") +
                          "' 2>'" + Path("err") + "'";
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    Bytes err = ReadFileBytes(Path("err"));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);

    command = std::string(KVTOOL_PATH) + " container compress '" + in + "' '" + Path("c") + "'";
    status = std::system(command.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace revanto
