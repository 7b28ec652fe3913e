#include "app/update_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/kvtool_run.h"
#include "fixtures/other_user.h"

namespace revanto {
namespace {

using Clock = std::chrono::system_clock;

// 2026-12-12 14:03:07 UTC.
constexpr Clock::time_point kNoon = Clock::time_point(std::chrono::seconds(1797084187));

std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < text.size()) {
        const size_t end = text.find("\r\n", from);
        if (end == std::string::npos) {
            lines.push_back(text.substr(from) + "<no CR LF>");
            break;
        }
        lines.push_back(text.substr(from, end - from));
        from = end + 2;
    }
    return lines;
}

class UpdateLogTest : public testing::ScratchFolder {
protected:
    void SetUp() override {
        ScratchFolder::SetUp();
        // Local time is UTC here, so the expected texts are fixed.
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    LogClock FixedClock() {
        return [this] { return now_.load(); };
    }
    std::atomic<Clock::time_point> now_{kNoon};
};

TEST(StripTags, Table) {
    struct Case {
        const char* text;
        const char* stripped;
    };
    const Case cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"<FONT COLOR=\"clRed\">Błąd odczytu</FONT>", "Błąd odczytu"},
        {"<FONT COLOR=\"clRed\">SKONTAKTUJ SIĘ Z DZIAŁEM POMOCY TECHNICZNEJ</FONT>",
         "SKONTAKTUJ SIĘ Z DZIAŁEM POMOCY TECHNICZNEJ"},
        // Only markup: nothing at all.
        {"<B></B><br>", ""},
        // A ">" outside any tag stays; one inside closes the tag.
        {"2 > 1", "2 > 1"},
        {"a > b <i>c</i>", "a > b c"},
        {">>>", ">>>"},
        // Nesting: "<" raises the level, everything is dropped until it is back at 0.
        {"a<b<c>d>e", "ae"},
        {"x<<y>>z", "xz"},
        {"x<<y>z", "x"},
        // An unclosed tag hides the rest.
        {"text <unclosed", "text"},
        // The status-tail marker disappears, its blank stays inside.
        {"* Program Korvena<> 45 %", "* Program Korvena 45 %"},
        {"Pobieranie<> <FONT COLOR=\"clGreen\">OK</FONT>", "Pobieranie OK"},
        // Trimming of blanks and control characters at both ends, not inside.
        {"  \t a  b \r\n", "a  b"},
        {"\x01\x1f"
         "x"
         "\x7f",
         "x\x7f"},
        {" <b> inner </b> ", "inner"},
        // Character entities are not decoded.
        {"&lt;tag&gt; &amp;", "&lt;tag&gt; &amp;"},
        // Multi-byte characters pass unchanged.
        {"<b>zażółć gęślą jaźń</b>", "zażółć gęślą jaźń"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StripTags(c.text), c.stripped) << c.text;
    }
}

TEST_F(UpdateLogTest, FileNameAndTimeFormat) {
    EXPECT_EQ(UpdateLogFileName(kNoon), "UpdateLog_261212.txt");
    EXPECT_EQ(FormatLogTime(kNoon), "2026-12-12 14:03:07");
    // 2001-02-03 04:05:06: every field with its leading zero.
    const Clock::time_point early(std::chrono::seconds(981173106));
    EXPECT_EQ(UpdateLogFileName(early), "UpdateLog_010203.txt");
    EXPECT_EQ(FormatLogTime(early), "2001-02-03 04:05:06");
}

TEST_F(UpdateLogTest, StartLineAndLines) {
    TUpdateLog log(dir_, FixedClock());
    ASSERT_TRUE(log.IsOpen());
    EXPECT_EQ(log.FilePath(), dir_ / "UpdateLog_261212.txt");
    log.WriteLog("<FONT COLOR=\"clRed\">Nie można połączyć się z domyślną bazą danych!</FONT>");
    log.WriteLog("<B></B>");
    log.WriteLog("2 > 1");
    log.Close();
    EXPECT_EQ(ReadAll(log.FilePath()),
              "2026-12-12 14:03:07 >>>>>>>>>>>>> START\r\n"
              "2026-12-12 14:03:07 Nie można połączyć się z domyślną bazą danych!\r\n"
              "2026-12-12 14:03:07 \r\n"
              "2026-12-12 14:03:07 2 > 1\r\n");
}

TEST_F(UpdateLogTest, AppendsNeverTruncates) {
    const std::filesystem::path file = dir_ / "UpdateLog_261212.txt";
    {
        std::ofstream earlier(file, std::ios::binary);
        earlier << "an earlier run\r\n";
    }
    {
        TUpdateLog first(dir_, FixedClock());
        first.WriteLog("one");
    }
    now_ = kNoon + std::chrono::seconds(5);
    {
        TUpdateLog second(dir_, FixedClock());
        second.WriteLog("two");
    }
    EXPECT_EQ(ReadAll(file),
              "an earlier run\r\n"
              "2026-12-12 14:03:07 >>>>>>>>>>>>> START\r\n"
              "2026-12-12 14:03:07 one\r\n"
              "2026-12-12 14:03:12 >>>>>>>>>>>>> START\r\n"
              "2026-12-12 14:03:12 two\r\n");
}

// A process that ends before its run begins writes one line, without a start line, after whatever the day's log
// holds; a planted link at the name is refused as for a run.
TEST_F(UpdateLogTest, OneLineWithoutARun) {
    const std::filesystem::path file = dir_ / "UpdateLog_261212.txt";
    std::ofstream(file, std::ios::binary) << "an earlier run\r\n";
    TUpdateLog::WriteOneLine(dir_, "<B>!</B> Nie uruchomiono uaktualnienia", FixedClock());
    EXPECT_EQ(ReadAll(file), "an earlier run\r\n2026-12-12 14:03:07 ! Nie uruchomiono uaktualnienia\r\n");

    std::filesystem::remove(file);
    std::filesystem::create_symlink(dir_ / "elsewhere", file);
    TUpdateLog::WriteOneLine(dir_, "planted", FixedClock());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere"));
}

TEST_F(UpdateLogTest, RunPastMidnightKeepsItsFile) {
    now_ = Clock::time_point(std::chrono::seconds(1797119999));  // 2026-12-12 23:59:59
    TUpdateLog log(dir_, FixedClock());
    now_ = Clock::time_point(std::chrono::seconds(1797120001));  // 2026-12-13 00:00:01
    log.WriteLog("after midnight");
    log.Close();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "UpdateLog_261213.txt"));
    EXPECT_EQ(ReadAll(dir_ / "UpdateLog_261212.txt"),
              "2026-12-12 23:59:59 >>>>>>>>>>>>> START\r\n"
              "2026-12-13 00:00:01 after midnight\r\n");
}

TEST_F(UpdateLogTest, CannotBeOpenedIsSilentlyAbsent) {
    TUpdateLog log(dir_ / "missing" / "folder", FixedClock());
    EXPECT_FALSE(log.IsOpen());
    log.WriteLog("goes nowhere");
    log.Close();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

TEST_F(UpdateLogTest, NothingAfterClose) {
    TUpdateLog log(dir_, FixedClock());
    log.WriteLog("before");
    log.Close();
    EXPECT_FALSE(log.IsOpen());
    log.WriteLog("after");
    log.Close();
    EXPECT_EQ(Lines(ReadAll(log.FilePath())).size(), 2u);
}

// Threads of this run and a second run of the same day write at once: every line arrives whole.
TEST_F(UpdateLogTest, ConcurrentWritersGiveWholeLines) {
    constexpr int kThreads = 6;
    constexpr int kLinesPerThread = 400;
    TUpdateLog log(dir_, FixedClock());
    TUpdateLog otherRun(dir_, FixedClock());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            TUpdateLog& target = t % 2 == 0 ? log : otherRun;
            // Long lines, so that a split write would show.
            const std::string body(2000 + t * 300, static_cast<char>('a' + t));
            for (int i = 0; i < kLinesPerThread; ++i) {
                target.WriteLog("<b>" + std::to_string(t) + ":" + std::to_string(i) + ":" + body + "</b>");
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    log.Close();
    otherRun.Close();

    const std::vector<std::string> lines = Lines(ReadAll(log.FilePath()));
    ASSERT_EQ(lines.size(), 2u + kThreads * kLinesPerThread);
    std::map<int, int> nextIndex;
    int starts = 0;
    for (const std::string& line : lines) {
        ASSERT_EQ(line.substr(0, 20), "2026-12-12 14:03:07 ");
        const std::string text = line.substr(20);
        if (text == ">>>>>>>>>>>>> START") {
            ++starts;
            continue;
        }
        const size_t colon1 = text.find(':');
        const size_t colon2 = text.find(':', colon1 + 1);
        ASSERT_NE(colon2, std::string::npos) << line.substr(0, 80);
        const int t = std::stoi(text.substr(0, colon1));
        const int i = std::stoi(text.substr(colon1 + 1, colon2 - colon1 - 1));
        ASSERT_EQ(text.substr(colon2 + 1), std::string(2000 + t * 300, static_cast<char>('a' + t)));
        // Each thread's lines keep their order.
        EXPECT_EQ(i, nextIndex[t]++);
    }
    EXPECT_EQ(starts, 2);
}

// --- the log's name in a folder another user may write to ---

TEST_F(UpdateLogTest, ANewLogIsReadableByAllAndWritableByItsOwnerOnly) {
    const mode_t saved = ::umask(0);
    {
        TUpdateLog log(dir_, FixedClock());
        EXPECT_TRUE(log.IsOpen());
    }
    ::umask(saved);
    struct stat info {};
    ASSERT_EQ(::stat((dir_ / "UpdateLog_261212.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);  // even with no umask at all
}

TEST_F(UpdateLogTest, ASymbolicLinkPlantedAtTheLogsNameIsRefused) {
    REVANTO_SKIP_WITHOUT_OTHER_USER();
    // The log folder is open to everybody; the other user plants the name of today's log as a link to a file
    // that only root may write.
    ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
    const std::filesystem::path rootOnly = dir_ / "root-only";
    std::ofstream(rootOnly) << "root's own\n";
    ASSERT_EQ(::chmod(rootOnly.c_str(), 0600), 0);
    const std::string target = rootOnly.string();
    const std::string link = (dir_ / "UpdateLog_261212.txt").string();
    ASSERT_EQ(testing::RunAsOtherUser([&] { return ::symlink(target.c_str(), link.c_str()) == 0; }), 0);

    TUpdateLog log(dir_, FixedClock());
    EXPECT_FALSE(log.IsOpen());
    log.WriteLog("<B>Uaktualnienie</B> bazy");
    log.Close();

    EXPECT_EQ(ReadAll(rootOnly), "root's own\n");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
}

TEST_F(UpdateLogTest, AHardLinkOrAFifoAtTheLogsNameIsRefused) {
    const std::filesystem::path other = dir_ / "other";
    std::ofstream(other) << "another file\n";
    ASSERT_EQ(::link(other.c_str(), (dir_ / "UpdateLog_261212.txt").c_str()), 0);
    {
        TUpdateLog log(dir_, FixedClock());
        EXPECT_FALSE(log.IsOpen());
    }
    EXPECT_EQ(ReadAll(other), "another file\n");

    std::filesystem::remove(dir_ / "UpdateLog_261212.txt");
    ASSERT_EQ(::mkfifo((dir_ / "UpdateLog_261212.txt").c_str(), 0666), 0);
    TUpdateLog log(dir_, FixedClock());  // does not wait for a reader
    EXPECT_FALSE(log.IsOpen());
}

}  // namespace
}  // namespace revanto
