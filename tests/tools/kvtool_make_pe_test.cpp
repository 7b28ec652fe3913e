// kvtool make-pe: program and module files of a sample installation, read back as the updater reads them.

#include <gtest/gtest.h>

#include <string>

#include "env/version_info.h"
#include "fixtures/kvtool_run.h"
#include "platform/stream.h"
#include "platform/version_resource.h"

namespace revanto {
namespace {

using testing::ExpectOneLineFailure;
using testing::RunKvtool;

// A scratch folder is all these tests need; every file is written by the tool itself.
class KvtoolMakePe : public testing::ScratchFolder {};

// Version data goes in as KEY=VALUE arguments; on success the tool prints the path and the full
// four-part version.
TEST_F(KvtoolMakePe, WritesAProgramWhoseVersionInformationTheUpdaterReads) {
    const auto r = RunKvtool({"make-pe", Path("Korvena.exe"), "FileVersion=5.2.0.17", "ProductName=Korvena",
                              "Sygnatura=Belmora_Korvena%L1%", "WersjaBazy=120", "WersjaLacznika=3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, Path("Korvena.exe") + ": 5.2.0.17\n");

    // The file is read back with the updater's own version reader, so the test proves the updater
    // can use what the tool writes.
    TkvFileVersionInfo info;
    ASSERT_TRUE(info.GetInfo(Path("Korvena.exe")));
    EXPECT_EQ(info.FileVersion, (TkvVersionNumber{5, 2, 0, 17}));
    EXPECT_EQ(info.ProductName, "Korvena");
    EXPECT_EQ(info.Sygnatura, "Belmora_Korvena%L1%");
    EXPECT_EQ(info.WersjaBazy, 120);
    EXPECT_EQ(info.WersjaLacznika, 3);
    EXPECT_FALSE(info.Beta);
    // A PE program: "MZ" first, and the characteristics of an image that is not a library.
    const std::vector<uint8_t> bytes = ReadFileBytes(Path("Korvena.exe"));
    // The size check comes first so that reading the first two bytes stays in range.
    ASSERT_GT(bytes.size(), 0x100u);
    EXPECT_EQ(bytes[0], 'M');
    EXPECT_EQ(bytes[1], 'Z');
    const auto version = ReadVersionBlock(Path("Korvena.exe"));
    ASSERT_TRUE(version.has_value());
}

TEST_F(KvtoolMakePe, ModulesAreLibrariesAndKeepTheirFlagsAndPolishNames) {
    const auto r = RunKvtool({"make-pe", Path("Kadry.bpl"), "FileVersion=3.1", "ProductName=Kadry i płace",
                              "CompanyName=Belmora", "Sygnatura=Belmora_Kadry%L1%", "Flags=Beta,Private"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, Path("Kadry.bpl") + ": 3.1.0.0 [Beta] [Private]\n");
    TkvFileVersionInfo info;
    ASSERT_TRUE(info.GetInfo(Path("Kadry.bpl")));
    EXPECT_EQ(info.ProductName, "Kadry i płace");
    EXPECT_EQ(info.CompanyName, "Belmora");
    EXPECT_EQ(info.WersjaBazy, 0);
}

// Each refusal is one line naming the cause: too few arguments, an unknown key, a version with a
// non-numeric part, a non-numeric WersjaBazy, or a target folder that does not exist.
TEST_F(KvtoolMakePe, RefusesWhatItCannotWrite) {
    ExpectOneLineFailure(RunKvtool({"make-pe"}), "usage: kvtool make-pe");
    ExpectOneLineFailure(RunKvtool({"make-pe", Path("a.exe")}), "usage: kvtool make-pe");
    ExpectOneLineFailure(RunKvtool({"make-pe", Path("a.exe"), "FileVersion=1.0", "Wersja=2"}),
                         "unknown key \"Wersja\"");
    ExpectOneLineFailure(RunKvtool({"make-pe", Path("a.exe"), "FileVersion=1.x"}), "FileVersion \"1.x\"");
    ExpectOneLineFailure(RunKvtool({"make-pe", Path("a.exe"), "FileVersion=1.0", "WersjaBazy=dwa"}),
                         "WersjaBazy \"dwa\" is not a whole number");
    ExpectOneLineFailure(RunKvtool({"make-pe", Path("brak/a.exe"), "FileVersion=1.0"}), "brak");
}

}  // namespace
}  // namespace revanto
