// The program and module update with real update libraries built by CMake (the sample library of the SDK, the
// probe library that does what a file in its package folder says, one without _DoAction), the library host of the
// installation, and the scripted bridge of the tests. Files are really installed into a throw-away installation.

#include "install/program_update.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/main_thread_queue.h"
#include "env/kv_exception.h"
#include "fixtures/recording_log.h"
#include "fixtures/scripted_bridge.h"
#include "install/library_contract.h"
#include "install/unpack.h"
#include "platform/stream.h"

namespace revanto {
namespace fixtures {
// Readable failures.
inline void PrintTo(const BridgeCall& call, std::ostream* out) {
    *out << call.name << "(";
    for (size_t i = 0; i < call.args.size(); ++i) {
        *out << (i > 0 ? ", " : "") << '"' << call.args[i] << '"';
    }
    *out << ")";
}
}  // namespace fixtures
namespace {

namespace fs = std::filesystem;

void WriteText(const fs::path& file, const std::string& text) {
    WriteFileBytes(file, text.data(), text.size());
}

std::string ReadText(const fs::path& file) {
    const std::vector<uint8_t> b = ReadFileBytes(file);
    return std::string(b.begin(), b.end());
}

// Every name in a folder tree, relative to it, sorted.
std::vector<std::string> Tree(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        names.push_back(entry.path().lexically_relative(folder).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The test folders are removed only when every test has run. A library the loader cannot unload (one of C++ code)
// stays mapped after its folder is gone, and the loader hands it out again for any new file that gets the same
// inode number: a later test would then call the old library instead of its own file.
class FolderRemoval : public ::testing::Environment {
public:
    static void Add(const fs::path& folder) { folders_.push_back(folder); }
    void TearDown() override {
        for (const fs::path& folder : folders_) {
            std::error_code ec;
            fs::remove_all(folder, ec);
        }
    }

private:
    static inline std::vector<fs::path> folders_;
};
[[maybe_unused]] ::testing::Environment* const kFolderRemoval = ::testing::AddGlobalTestEnvironment(new FolderRemoval);

// A fresh installation folder, an unpack folder and the library host of the installation.
class ProgramUpdate : public ::testing::Test {
protected:
    explicit ProgramUpdate(bool waitApp = false) : bridge_(queue_, true, waitApp), host_(bridge_, log_, waitApp) {
        static std::atomic<int> counter{0};
        root_ = fs::temp_directory_path() /
                ("revanto_progupdate_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        fs::remove_all(root_);
        host_.InstallDir = root_ / "install";
        host_.UnpackFolder = root_ / "unpack";
        fs::create_directories(host_.InstallDir);
        fs::create_directories(host_.UnpackFolder);
        startDirectory_ = fs::current_path();
        context_.Processes = [this] { return processes_; };
        context_.Sleep = [this](std::chrono::milliseconds pause) {
            sleeps_.push_back(static_cast<int>(pause.count()));
            if (korvenaQuitsAfter_ > 0 && --korvenaQuitsAfter_ == 0) {
                processes_ = std::vector<std::string>{"bash"};
            }
        };
    }
    ~ProgramUpdate() override {
        fs::current_path(startDirectory_);
        FolderRemoval::Add(root_);
    }

    TModul& AddItem(const std::string& productName, bool isProgram, bool withUpdate = true) {
        auto modul = std::make_unique<TModul>();
        modul->ProductName = productName;
        modul->Sygnatura = "Belmora_" + productName + "%L1%";
        modul->IsProgram = isProgram;
        if (withUpdate) {
            modul->UpdateCap = std::make_unique<TUpdateCap>();
        }
        modules_.push_back(std::move(modul));
        return *modules_.back();
    }

    // The package folder of item `index` with a library and, when given, a FILES list and its data files.
    fs::path Package(size_t index, const char* library, const std::string& files = {},
                     const std::vector<std::string>& data = {}) {
        const fs::path folder = PackageFolder(host_.UnpackFolder, index);
        fs::create_directories(folder);
        fs::copy_file(library, folder / "uaktualnienie.bpl", fs::copy_options::overwrite_existing);
        if (!files.empty()) {
            WriteText(folder / "FILES", files);
        }
        for (size_t n = 0; n < data.size(); ++n) {
            WriteText(folder / ("$$$" + std::to_string(n)), data[n]);
        }
        return folder;
    }
    // A package of the probe library whose action 3 runs these lines.
    fs::path Probe(size_t index, const std::string& lines) {
        const fs::path folder = Package(index, PROBE_LIBRARY_PATH);
        WriteText(folder / "probe3.txt", lines);
        return folder;
    }

    void Run() { UpdatePrograms(context_); }
    std::vector<std::string> WorkLines() { return bridge_.Model().WorkLines(); }
    std::string Line(const std::string& kind, const std::string& name, const char* status) {
        return "Uaktualnienie " + kind + " \"" + name + "\"<> " + status;
    }

    MainThreadQueue queue_;
    fixtures::ScriptedBridge bridge_;
    fixtures::RecordingLog log_;
    LibraryHost host_;
    TModulList modules_;
    ProgramUpdateContext context_{host_, modules_};
    std::optional<std::vector<std::string>> processes_ = std::vector<std::string>{"bash", "sshd"};
    int korvenaQuitsAfter_ = 0;  // Korvena ends after this many pauses (0: nothing changes)
    std::vector<int> sleeps_;
    fs::path root_;
    fs::path startDirectory_;
};

// ----- The FILES list ---------------------------------------------------------------------------------------

TEST(FilesList, LinesEndAtAnyLineBreakAndStayAsTheyAre) {
    struct Case {
        std::string bytes;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"Korvena.exe", {"Korvena.exe"}},
        {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
        {"a\r\n", {"a"}},
        {"a\r\n\r\n", {"a", ""}},
        {"\n\r", {"", ""}},
        {" Moduly\\x.bpl \t\r\n", {" Moduly\\x.bpl \t"}},
        {"Moduly\\Ksi\xEA gowo\xB9.bpl", {"Moduly\\Księ gowoą.bpl"}},  // Windows-1250
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadFilesListLines(c.bytes), c.lines) << c.bytes;
    }
}

TEST(FilesList, OnlyPathsInsideTheInstallationAreTaken) {
    EXPECT_EQ(FilesListTarget("Korvena.exe"), fs::path("Korvena.exe"));
    EXPECT_EQ(FilesListTarget("Moduly\\Kadry\\kadry.bpl"), fs::path("Moduly") / "Kadry" / "kadry.bpl");
    EXPECT_EQ(FilesListTarget("Moduly/kadry.bpl"), fs::path("Moduly") / "kadry.bpl");
    EXPECT_EQ(FilesListTarget(" a "), fs::path(" a "));
    for (const char* refused : {"", "..\\Korvena.exe", "Moduly\\..\\..\\x.bpl", "/etc/passwd", "\\x.exe",
                                "C:\\Windows\\x.dll", "c:x.dll", "Moduly\\", "a\\..\\..\\b", ".", "Moduly\\."}) {
        EXPECT_EQ(FilesListTarget(refused), std::nullopt) << refused;
    }
}

// ----- InstallFiles, called as the libraries call it: in the package folder ------------------------------------

class InstallFilesService : public ProgramUpdate {
protected:
    int32_t InstallIn(const fs::path& folder) {
        fs::current_path(folder);
        const int32_t result = InstallFiles(host_);
        fs::current_path(startDirectory_);
        return result;
    }
};

TEST_F(InstallFilesService, ATargetWithANoUpdateFileIsLeftAlone) {
    const fs::path folder = Package(0, PROBE_LIBRARY_PATH, "Korvena.exe\r\nModuly\\kadry.bpl\r\nModuly\\Nowy\\n.bpl",
                                    {"program", "kadry", "nowy"});
    fs::create_directories(host_.InstallDir / "Moduly");
    WriteText(host_.InstallDir / "Moduly" / "kadry.bpl", "local build");
    WriteText(host_.InstallDir / "Moduly" / "kadry.bpl.noupdate", "");

    EXPECT_EQ(InstallIn(folder), 1);

    EXPECT_EQ(ReadText(host_.InstallDir / "Korvena.exe"), "program");
    EXPECT_EQ(ReadText(host_.InstallDir / "Moduly" / "kadry.bpl"), "local build");
    EXPECT_EQ(ReadText(host_.InstallDir / "Moduly" / "Nowy" / "n.bpl"), "nowy");  // the folder was made
    const std::string install = host_.InstallDir.string();
    EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                                "CopyFile $$$0 -> " + (host_.InstallDir / "Korvena.exe").string(),
                                "Pominięto: " + (host_.InstallDir / "Moduly" / "kadry.bpl").string(),
                                "CopyFile $$$2 -> " + (host_.InstallDir / "Moduly" / "Nowy" / "n.bpl").string(),
                            }));
}

TEST_F(InstallFilesService, ALineLeadingOutOfTheInstallationFailsThePackageBeforeAnythingIsCopied) {
    const fs::path folder = Package(0, PROBE_LIBRARY_PATH, "Korvena.exe\r\n..\\..\\evil.sh\r\n", {"program", "evil"});
    EXPECT_EQ(InstallIn(folder), 0);
    EXPECT_FALSE(fs::exists(host_.InstallDir / "Korvena.exe"));
    EXPECT_FALSE(fs::exists(root_ / "evil.sh"));
    EXPECT_FALSE(fs::exists(root_.parent_path() / "evil.sh"));
    EXPECT_EQ(log_.Lines(), std::vector<std::string>{"Odrzucono wiersz 1 pliku \"FILES\": ścieżka \"..\\..\\evil.sh\" "
                                                     "nie wskazuje pliku w folderze instalacji"});
}

TEST_F(InstallFilesService, WithoutAFileListNothingIsInstalled) {
    const fs::path folder = Package(0, PROBE_LIBRARY_PATH);
    EXPECT_EQ(InstallIn(folder), 0);
    EXPECT_EQ(log_.Lines(), std::vector<std::string>{"Brak pliku: \"FILES\""});
}

TEST_F(InstallFilesService, TheFirstFailingCopyStopsTheListAndKeepsWhatWasCopied) {
    const fs::path folder = Package(0, PROBE_LIBRARY_PATH, "a.bpl\nb.bpl\nc.bpl\n", {"a"});  // no $$$1, no $$$2
    EXPECT_EQ(InstallIn(folder), 0);
    EXPECT_EQ(ReadText(host_.InstallDir / "a.bpl"), "a");
    EXPECT_FALSE(fs::exists(host_.InstallDir / "b.bpl"));
    const std::vector<std::string> lines = log_.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "CopyFile $$$0 -> " + (host_.InstallDir / "a.bpl").string());
    EXPECT_EQ(lines[1], "BŁĄD Podczas CopyFile $$$1 -> " + (host_.InstallDir / "b.bpl").string());
    // And why: the system's reason, naming the file.
    EXPECT_TRUE(lines[2].starts_with("! ") && lines[2].find("$$$1") != std::string::npos &&
                lines[2].find("No such file or directory") != std::string::npos)
        << lines[2];
    EXPECT_EQ(Tree(host_.InstallDir), std::vector<std::string>{"a.bpl"});  // no temporary file left behind
}

TEST_F(InstallFilesService, AFolderThatCannotBeMadeStopsTheList) {
    const fs::path folder = Package(0, PROBE_LIBRARY_PATH, "Moduly\\x.bpl\n", {"x"});
    WriteText(host_.InstallDir / "Moduly", "a file in the way");
    EXPECT_EQ(InstallIn(folder), 0);
    const std::vector<std::string> lines = log_.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Nie można utworzyć folderu: " + (host_.InstallDir / "Moduly").string());
    // And why, in the system's words.
    EXPECT_TRUE(
        lines[1].starts_with("! ") && lines[1].find("Moduly") != std::string::npos &&
        (lines[1].find("Not a directory") != std::string::npos || lines[1].find("File exists") != std::string::npos))
        << lines[1];
}

// The file the installed version is read from goes last, whatever its line: a run cut short, or a line that fails,
// leaves the old version visible, so the next run selects the package again and installs all of it.
TEST_F(InstallFilesService, TheFileThatCarriesTheVersionIsReplacedLast) {
    struct Case {
        std::string carrier;  // the item's file, relative to InstallDir
        std::string files;
        std::vector<int> order;  // the data files in the order they are copied
    };
    const std::vector<Case> cases = {
        {"Korvena.exe", "Korvena.exe\r\nDokumenty\\a.txt\r\nModuly\\x.bpl", {1, 2, 0}},
        {"Moduly/X.BPL", "Korvena.exe\r\nModuly\\x.bpl\r\nDokumenty\\a.txt", {0, 2, 1}},     // as Windows matches
        {"Moduly/inny.bpl", "Korvena.exe\r\nModuly\\x.bpl\r\nDokumenty\\a.txt", {0, 1, 2}},  // not in the list
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.carrier);
        log_.Clear();
        TModul& item = AddItem("Korvena", true);
        item.File = host_.InstallDir / c.carrier;
        host_.CurrentModul = &item;
        const fs::path folder = Package(0, PROBE_LIBRARY_PATH, c.files, {"zero", "one", "two"});
        EXPECT_EQ(InstallIn(folder), 1);
        std::vector<int> order;
        for (const std::string& line : log_.StartingWith("CopyFile $$$")) {
            order.push_back(line[std::string("CopyFile $$$").size()] - '0');
        }
        EXPECT_EQ(order, c.order);
    }
    host_.CurrentModul = nullptr;
}

TEST_F(InstallFilesService, ALineThatFailsLeavesTheOldVersionInPlace) {
    WriteText(host_.InstallDir / "Korvena.exe", "old program");
    TModul& item = AddItem("Korvena", true);
    item.File = host_.InstallDir / "Korvena.exe";
    host_.CurrentModul = &item;
    const fs::path folder = Package(0, PROBE_LIBRARY_PATH, "Korvena.exe\r\na.bpl\r\nb.bpl", {"new program", "a"});
    EXPECT_EQ(InstallIn(folder), 0);  // no $$$2
    host_.CurrentModul = nullptr;
    EXPECT_EQ(ReadText(host_.InstallDir / "Korvena.exe"), "old program");
    EXPECT_EQ(ReadText(host_.InstallDir / "a.bpl"), "a");
}

// A run killed while it replaced a file leaves its temporary file beside the target; the next install of that target
// removes it, but never one that a live writer still holds, nor a file that only looks alike.
TEST_F(InstallFilesService, TemporaryFilesOfAKilledRunAreRemovedAndLiveOnesKept) {
    fs::create_directories(host_.InstallDir / "Moduly");
    WriteText(host_.InstallDir / "Moduly" / ".x.bpl.Ab12Cd", "half of a module");
    WriteText(host_.InstallDir / "Moduly" / ".x.bpl.Zz99Yy", "being written");
    WriteText(host_.InstallDir / "Moduly" / ".notes.txt.backup", "the administrator's");
    WriteText(host_.InstallDir / "Moduly" / ".x.bpl.toolong1", "not a temporary name");
    const int live = ::open((host_.InstallDir / "Moduly" / ".x.bpl.Zz99Yy").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(live, 0);
    ASSERT_EQ(::flock(live, LOCK_EX), 0);  // the writer of another run, alive

    const fs::path folder = Package(0, PROBE_LIBRARY_PATH, "Moduly\\x.bpl", {"module"});
    EXPECT_EQ(InstallIn(folder), 1);
    ::close(live);

    EXPECT_EQ(ReadText(host_.InstallDir / "Moduly" / "x.bpl"), "module");
    EXPECT_FALSE(fs::exists(host_.InstallDir / "Moduly" / ".x.bpl.Ab12Cd"));
    EXPECT_TRUE(fs::exists(host_.InstallDir / "Moduly" / ".x.bpl.Zz99Yy"));
    EXPECT_TRUE(fs::exists(host_.InstallDir / "Moduly" / ".notes.txt.backup"));
    EXPECT_TRUE(fs::exists(host_.InstallDir / "Moduly" / ".x.bpl.toolong1"));
    EXPECT_THAT(log_.Lines(), ::testing::Contains("Usunięto pozostałość przerwanej instalacji: " +
                                                  (host_.InstallDir / "Moduly" / ".x.bpl.Ab12Cd").string()));
}

TEST_F(InstallFilesService, ReplacedFilesAreWholeAndKeepTheirPermissions) {
    const std::string big(300000, 'n');
    const fs::path folder = Package(0, PROBE_LIBRARY_PATH, "Korvena.exe\r\nnowy.bpl\r\n", {big, "nowy"});
    WriteText(host_.InstallDir / "Korvena.exe", "old program");
    ::chmod((host_.InstallDir / "Korvena.exe").c_str(), 0755);
    ::chmod((folder / "$$$1").c_str(), 0600);

    const mode_t umask = ::umask(077);
    EXPECT_EQ(InstallIn(folder), 1);
    ::umask(umask);

    EXPECT_EQ(ReadText(host_.InstallDir / "Korvena.exe"), big);
    struct stat info {};
    ASSERT_EQ(::stat((host_.InstallDir / "Korvena.exe").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);  // a replaced program stays runnable
    ASSERT_EQ(::stat((host_.InstallDir / "nowy.bpl").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);  // a new file is readable by all, whatever the package file or umask
    EXPECT_EQ(Tree(host_.InstallDir), (std::vector<std::string>{"Korvena.exe", "nowy.bpl"}));
}

// The line of the attack: "Dokumenty" inside the installation is a link to a folder outside. The package fails
// before anything is copied, and nothing lands outside.
TEST_F(InstallFilesService, ALineThroughAFolderLinkIsRefusedBeforeAnythingIsCopied) {
    const fs::path folder =
        Package(0, PROBE_LIBRARY_PATH, "Korvena.exe\r\nDokumenty\\nowosci.txt\r\n", {"program", "news"});
    fs::create_directories(root_ / "outside");
    fs::create_directory_symlink(root_ / "outside", host_.InstallDir / "Dokumenty");
    EXPECT_EQ(InstallIn(folder), 0);
    EXPECT_TRUE(fs::is_empty(root_ / "outside"));
    EXPECT_FALSE(fs::exists(host_.InstallDir / "Korvena.exe"));
    EXPECT_EQ(log_.Lines(), std::vector<std::string>{"Odrzucono wiersz 1 pliku \"FILES\": ścieżka "
                                                     "\"Dokumenty\\nowosci.txt\" prowadzi przez dowiązanie "
                                                     "symboliczne"});
}

// A target with another hard link (say, one another user made to a file of theirs) gets a new file; the other
// link keeps its bytes.
TEST_F(InstallFilesService, AHardLinkedTargetIsReplacedNotWrittenThrough) {
    const fs::path folder = Package(0, PROBE_LIBRARY_PATH, "Korvena.exe", {"program"});
    fs::create_directories(root_ / "outside");
    WriteText(root_ / "outside" / "victim", "victim");
    fs::create_hard_link(root_ / "outside" / "victim", host_.InstallDir / "Korvena.exe");
    EXPECT_EQ(InstallIn(folder), 1);
    EXPECT_EQ(ReadText(host_.InstallDir / "Korvena.exe"), "program");
    EXPECT_EQ(ReadText(root_ / "outside" / "victim"), "victim");
}

// A hostile line cannot flood the log: it is cut to 200 characters and its control characters are escaped.
TEST_F(InstallFilesService, RefusedLinesAreShownCutAndEscaped) {
    const std::string line = std::string("\x1b[31m") + std::string(300, 'a') + "\\..\\..";
    const fs::path folder = Package(0, PROBE_LIBRARY_PATH, "..\\" + line, {"x"});
    EXPECT_EQ(InstallIn(folder), 0);
    ASSERT_EQ(log_.Lines().size(), 1u);
    const std::string logged = log_.Lines()[0];
    EXPECT_NE(logged.find("..\\\\x1B[31maaa"), std::string::npos) << logged;
    EXPECT_NE(logged.find("...\" nie wskazuje"), std::string::npos) << logged;
    EXPECT_LT(logged.size(), 300u);
    EXPECT_EQ(logged.find('\x1b'), std::string::npos);
}

// A package made on Windows names the installed files in other letter case, with backslashes and CR LF: the files
// that are there are replaced (no second copy beside them), their ".noupdate" companions are honoured whatever
// their case, and a new file takes the letter case of its line.
TEST_F(InstallFilesService, LinesMatchExistingFilesAsWindowsDoes) {
    fs::create_directories(host_.InstallDir / "Moduly");
    WriteText(host_.InstallDir / "Korvena.exe", "old program");
    WriteText(host_.InstallDir / "Moduly" / "Kadry.bpl", "old module");
    WriteText(host_.InstallDir / "Moduly" / "Magazyn.bpl", "local build");
    WriteText(host_.InstallDir / "Moduly" / "magazyn.BPL.noupdate", "");
    const fs::path folder = Package(0, PROBE_LIBRARY_PATH,
                                    "KORVENA.EXE\r\nMODULY\\Kadry.BPL\r\nmoduly\\MAGAZYN.bpl\r\nModuly\\Nowy.BPL. \r\n",
                                    {"new program", "new module", "never", "nowy"});
    // The package's own file names in another case too.
    fs::rename(folder / "FILES", folder / "files");
    fs::rename(folder / "$$$1", folder / "$$$1 ");

    EXPECT_EQ(InstallIn(folder), 1);

    EXPECT_EQ(Tree(host_.InstallDir),
              (std::vector<std::string>{"Korvena.exe", "Moduly", "Moduly/Kadry.bpl", "Moduly/Magazyn.bpl",
                                        "Moduly/Nowy.BPL", "Moduly/magazyn.BPL.noupdate"}));
    EXPECT_EQ(ReadText(host_.InstallDir / "Korvena.exe"), "new program");
    EXPECT_EQ(ReadText(host_.InstallDir / "Moduly" / "Kadry.bpl"), "new module");
    EXPECT_EQ(ReadText(host_.InstallDir / "Moduly" / "Magazyn.bpl"), "local build");
    EXPECT_EQ(ReadText(host_.InstallDir / "Moduly" / "Nowy.BPL"), "nowy");
}

// Two files that differ only in letter case leave no way to tell which one Windows would replace: the line fails.
TEST_F(InstallFilesService, AnAmbiguousNameFailsTheLine) {
    WriteText(host_.InstallDir / "Raport.txt", "one");
    WriteText(host_.InstallDir / "RAPORT.TXT", "two");
    const fs::path folder = Package(0, PROBE_LIBRARY_PATH, "raport.txt", {"new"});
    EXPECT_EQ(InstallIn(folder), 0);
    EXPECT_EQ(ReadText(host_.InstallDir / "Raport.txt"), "one");
    EXPECT_EQ(ReadText(host_.InstallDir / "RAPORT.TXT"), "two");
}

// ----- Waiting for Korvena ------------------------------------------------------------------------------------

TEST(KorvenaRunning, TheProgramsFileNameIsComparedInLowerCase) {
    auto with = [](std::vector<std::string> names) {
        return IsKorvenaRunning([names] { return std::optional(names); });
    };
    EXPECT_TRUE(with({"bash", "Korvena.exe"}));
    EXPECT_TRUE(with({"KORVENA.EXE"}));
    EXPECT_FALSE(with({"Korvena"}));
    EXPECT_FALSE(with({"korvena.exe.bak", "xkorvena.exe"}));
    EXPECT_FALSE(with({}));
    EXPECT_FALSE(IsKorvenaRunning([] { return std::optional<std::vector<std::string>>(); }));
}

TEST(KorvenaRunning, ARealProcessNamedKorvenaIsSeen) {
    const fs::path folder = fs::temp_directory_path() / ("revanto_korvena_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path program = folder / "Korvena.exe";
    fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl(program.c_str(), "Korvena.exe", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Until the child runs the program (other copies of this test may run one of their own meanwhile).
    auto commandName = [child] {
        std::ifstream in("/proc/" + std::to_string(child) + "/comm");
        std::string name;
        std::getline(in, name);
        return name;
    };
    for (int i = 0; i < 250 && commandName() != "Korvena.exe"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const bool seen = IsKorvenaRunning(nullptr);
    // Replacing the running program does not hide it.
    fs::remove(program);
    const bool seenAfterRemoval = IsKorvenaRunning(nullptr);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    fs::remove_all(folder);

    EXPECT_TRUE(seen);
    EXPECT_TRUE(seenAfterRemoval);
}

TEST_F(ProgramUpdate, WithKorvenaClosedTheStageStartsAtOnce) {
    Run();
    EXPECT_EQ(bridge_.CallsWithoutPolls(), (std::vector<fixtures::BridgeCall>{
                                               {"EnableClose", {"false"}},
                                               {"CloseWait", {}},
                                               {"EnableClose", {"true"}},
                                           }));
    EXPECT_TRUE(sleeps_.empty());
}

TEST_F(ProgramUpdate, WhileKorvenaRunsTheUserIsToldAndTheStageWaits) {
    processes_ = std::vector<std::string>{"bash", "Korvena.exe"};
    korvenaQuitsAfter_ = 3;
    Run();
    EXPECT_EQ(sleeps_, (std::vector<int>{500, 500, 500, 200}));
    EXPECT_EQ(bridge_.CallsWithoutPolls(), (std::vector<fixtures::BridgeCall>{
                                               {"EnableClose", {"false"}},
                                               {"ShowMessageBox", {kCloseKorvenaMessage, "Stop", "8208"}},
                                               {"ShowWait", {"Oczekiwanie na zakmnięcie programów...", "0"}},
                                               {"CloseWait", {}},
                                               {"EnableClose", {"true"}},
                                           }));
}

class ProgramUpdateWaitApp : public ProgramUpdate {
protected:
    ProgramUpdateWaitApp() : ProgramUpdate(true) {}
};

TEST_F(ProgramUpdateWaitApp, OnlyTheWaitApplicationIsTold) {
    processes_ = std::vector<std::string>{"korvena.exe"};
    korvenaQuitsAfter_ = 1;
    Run();
    EXPECT_EQ(sleeps_, (std::vector<int>{500, 200}));
    EXPECT_EQ(bridge_.CallsWithoutPolls(),
              (std::vector<fixtures::BridgeCall>{
                  {"EnableClose", {"false"}},
                  {"SendWaitAppInfo", {"Proszę czekać. Oczekiwanie na zakmnięcie programów..."}},
                  {"CloseWait", {}},
                  {"EnableClose", {"true"}},
              }));
}

// ----- Modules ------------------------------------------------------------------------------------------------

TEST_F(ProgramUpdate, EachModuleIsInstalledByItsLibraryAndAFailureDoesNotStopTheOthers) {
    AddItem("Korvena", true);
    AddItem("Bez uaktualnienia", false, false);
    AddItem("Kadry", false);
    AddItem("Bez akcji", false);
    AddItem("Wyjątek", false);
    AddItem("Magazyn", false);
    Package(0, SAMPLE_LIBRARY_PATH, "Korvena.exe\r\n", {"new program"});
    Package(2, SAMPLE_LIBRARY_PATH, "Moduly\\kadry.bpl\r\n");  // its $$$0 is missing: InstallFiles fails
    Package(3, NO_ACTION_LIBRARY_PATH);
    Probe(4, "throw|boom\n");
    Package(5, SAMPLE_LIBRARY_PATH, "Moduly\\magazyn.bpl\r\n", {"magazyn"});

    Run();

    EXPECT_EQ(WorkLines(), (std::vector<std::string>{
                               Line("Programu", "Korvena", kStatusOk),
                               Line("Modułu", "Kadry", kStatusError),
                               Line("Modułu", "Bez akcji", kStatusError),
                               Line("Modułu", "Wyjątek", kStatusError),
                               Line("Modułu", "Magazyn", kStatusOk),
                           }));
    EXPECT_EQ(ReadText(host_.InstallDir / "Korvena.exe"), "new program");
    EXPECT_EQ(ReadText(host_.InstallDir / "Moduly" / "magazyn.bpl"), "magazyn");
    EXPECT_FALSE(fs::exists(host_.InstallDir / "Moduly" / "kadry.bpl"));
    // The work lines are logged; the libraries ran in their package folders and left nothing loaded.
    EXPECT_EQ(log_.StartingWith("Uaktualnienie ").size(), 5u);
    EXPECT_EQ(host_.CurrentModul, nullptr);
    EXPECT_EQ(fs::current_path(), startDirectory_);
    const std::vector<std::string> names = bridge_.CallNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "LoadPackageSync"), 5);
    EXPECT_EQ(std::count(names.begin(), names.end(), "UnloadPackageSync"), 5);
    EXPECT_EQ(names.back(), "EnableClose");
}

// A module whose update some database still lacks keeps its old files, so the next run selects it again.
TEST_F(ProgramUpdate, AModuleADatabaseStillLacksKeepsItsFiles) {
    AddItem("Korvena", true);
    AddItem("Magazyn", false);
    Package(0, SAMPLE_LIBRARY_PATH, "Korvena.exe\r\n", {"new program"});
    Package(1, SAMPLE_LIBRARY_PATH, "Moduly\\magazyn.bpl\r\n", {"magazyn"});
    const std::set<size_t> behind{1};
    context_.Behind = &behind;

    Run();

    EXPECT_EQ(WorkLines(), (std::vector<std::string>{
                               Line("Programu", "Korvena", kStatusOk),
                               Line("Modułu", "Magazyn", kStatusError),
                           }));
    EXPECT_EQ(ReadText(host_.InstallDir / "Korvena.exe"), "new program");
    EXPECT_FALSE(fs::exists(host_.InstallDir / "Moduly" / "magazyn.bpl"));
    EXPECT_THAT(log_.Lines(),
                ::testing::Contains("Pliki \"Magazyn\" nie zostały zainstalowane: nie uaktualniono struktury jego "
                                    "bazy danych"));
}

TEST_F(ProgramUpdate, DuringASelfUpdateOnlyTheUpdatersOwnPackageIsInstalledInItsOwnCallForm) {
    AddItem("Korvena", true);
    AddItem("Revanto", true);
    AddItem("Kadry", false);
    Probe(0, "install\n");
    Probe(1, "install\n");
    Probe(2, "install\n");
    context_.SelfUpdateIndex = 1;

    Run();

    // The probe answers 77 when it is called without the service reference: the updater's own form.
    EXPECT_EQ(WorkLines(), std::vector<std::string>{Line("Programu", "Revanto", kStatusError)});
    EXPECT_TRUE(log_.StartingWith("InstallFiles=").empty());

    // Without a self-update the same packages are installed in the ordinary form.
    context_.SelfUpdateIndex = -1;
    Run();
    EXPECT_EQ(WorkLines().size(), 4u);
    EXPECT_EQ(WorkLines()[1], Line("Programu", "Korvena", kStatusOk));
    EXPECT_EQ(WorkLines()[2], Line("Programu", "Revanto", kStatusOk));
    EXPECT_EQ(WorkLines()[3], Line("Modułu", "Kadry", kStatusOk));
    EXPECT_EQ(log_.StartingWith("InstallFiles=0").size(), 3u);  // the probes' packages carry no FILES
}

TEST_F(ProgramUpdate, APackageFolderThatCannotBeEnteredEndsTheStageAndGivesTheCloseItemBack) {
    AddItem("Korvena", true);
    AddItem("Kadry", false);
    Package(1, SAMPLE_LIBRARY_PATH);  // item 0 has no package folder
    try {
        Run();
        FAIL() << "no exception";
    } catch (const EKvException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Nie można przejść do folderu: \"" + (host_.UnpackFolder / "0").string() + "\"");
    }
    EXPECT_EQ(WorkLines(), std::vector<std::string>{"Uaktualnienie Programu \"Korvena\""});
    EXPECT_EQ(bridge_.CallsWithoutPolls().back(), (fixtures::BridgeCall{"EnableClose", {"true"}}));
    EXPECT_FALSE(bridge_.Model().WorkLines().empty());
}

TEST_F(ProgramUpdate, ALibraryThatCannotBeLoadedEndsTheStage) {
    AddItem("Kadry", false);
    const fs::path folder = PackageFolder(host_.UnpackFolder, 0);
    fs::create_directories(folder);
    WriteText(folder / "uaktualnienie.bpl", "not a library");
    EXPECT_THROW(Run(), EKvException);
    EXPECT_EQ(WorkLines(), std::vector<std::string>{"Uaktualnienie Modułu \"Kadry\""});
    EXPECT_EQ(bridge_.CallsWithoutPolls().back(), (fixtures::BridgeCall{"EnableClose", {"true"}}));
}

}  // namespace
}  // namespace revanto
