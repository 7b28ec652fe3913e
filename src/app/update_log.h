#pragma once
// The daily update log: "UpdateLog_yymmdd.txt" in a given folder (the updater's own folder in production), named
// after the day the run started. Every run of a day appends to the same file; it is never truncated or rotated.
//
// Lines are UTF-8 (the system's code page here) and end in CR LF:
//   "2026-12-12 14:03:07 >>>>>>>>>>>>> START"   the first line of a run
//   "2026-12-12 14:03:09 <text without tags>"    every other line
// Each line goes out in one write() on a descriptor opened with O_APPEND, so lines of concurrent writers (threads
// of this run, or other runs appending to the same file) never interleave within a line.

#include <chrono>
#include <filesystem>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/log_sink.h"

namespace revanto {

// Removes HTML tags: one pass with a nesting counter that starts at 0; "<" raises it and is dropped, ">" lowers it
// and is dropped while it is above 0; every other character (and a ">" at level 0) is kept only at level 0.
// Then blanks and control characters are trimmed at both ends. Character entities are not decoded.
// Example: "<FONT COLOR=\"clRed\">a > b</FONT> " gives "a > b".
std::string StripTags(std::string_view text);

using LogClock = WallClock;

// "UpdateLog_" + yymmdd of the local date of `when` + ".txt".
std::string UpdateLogFileName(std::chrono::system_clock::time_point when);
// The local date and time of `when` as the log writes it: "yyyy-mm-dd hh:mm:ss".
std::string FormatLogTime(std::chrono::system_clock::time_point when);

// The mode a new log is created with (before the umask): readable by all, since it holds no secret.
inline constexpr unsigned kUpdateLogMode = 0644;

class TUpdateLog : public LogSink {
public:
    // Opens (creating it if needed, never truncating) the log of today's date in `folder` and writes the start
    // line. A log that cannot be opened is simply absent: every write is then skipped, nothing is reported. The log
    // is never opened through a symbolic link (O_NOFOLLOW), and a name that holds anything but a plain file with a
    // single link (a FIFO, a device, a hard link to another file) counts as a log that cannot be opened.
    explicit TUpdateLog(const std::filesystem::path& folder, LogClock clock = SystemWallClock());
    ~TUpdateLog() override;
    // Appends one line as WriteLog does to today's log in `folder`, opened as the constructor opens it but without
    // the start line: for a process that ends before its run begins (KvUpdate that finds no display).
    static void WriteOneLine(const std::filesystem::path& folder, std::string_view text,
                             LogClock clock = SystemWallClock());
    TUpdateLog(const TUpdateLog&) = delete;
    TUpdateLog& operator=(const TUpdateLog&) = delete;

    // Appends "<date time> <StripTags(text)>" CR LF with one write call; the result of the write is ignored.
    // Callable from any thread, also concurrently with Close (a line then either goes out whole or not at all).
    void WriteLog(std::string_view text) override;
    // Closes the file; later writes are skipped. Calling it again does nothing.
    void Close();

    bool IsOpen() const;
    // The file the log was opened on (set even when opening failed).
    const std::filesystem::path& FilePath() const { return path_; }

private:
    struct WithoutStartLine {};
    TUpdateLog(const std::filesystem::path& folder, LogClock clock, WithoutStartLine);
    void WriteLine(const std::string& line);

    const LogClock clock_;
    const std::filesystem::path path_;
    // Writers share the lock (they never wait for each other, each line is one write); Close takes it alone so a
    // descriptor is never closed under a writer, whose number could then be reused for another file.
    mutable std::shared_mutex mutex_;
    int fd_ = -1;  // guarded by mutex_
};

}  // namespace revanto
