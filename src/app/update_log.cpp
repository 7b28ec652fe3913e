#include "app/update_log.h"
#include "platform/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace revanto {

std::string StripTags(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    int level = 0;
    for (char c : text) {
        if (c == '<') {
            ++level;
        } else if (c == '>' && level > 0) {
            --level;
        } else if (level == 0) {
            result += c;
        }
    }
    return std::string(TrimBlanksAndControls(result));
}

std::string UpdateLogFileName(std::chrono::system_clock::time_point when) {
    const std::tm t = LocalTime(when);
    char name[64];
    std::snprintf(name, sizeof name, "UpdateLog_%02d%02d%02d.txt", t.tm_year % 100, t.tm_mon + 1, t.tm_mday);
    return name;
}

std::string FormatLogTime(std::chrono::system_clock::time_point when) {
    const std::tm t = LocalTime(when);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

TUpdateLog::TUpdateLog(const std::filesystem::path& folder, LogClock clock)
    : TUpdateLog(folder, std::move(clock), WithoutStartLine{}) {
    WriteLine(FormatLogTime(clock_()) + " >>>>>>>>>>>>> START\r\n");
}

void TUpdateLog::WriteOneLine(const std::filesystem::path& folder, std::string_view text, LogClock clock) {
    TUpdateLog(folder, std::move(clock), WithoutStartLine{}).WriteLog(text);
}

TUpdateLog::TUpdateLog(const std::filesystem::path& folder, LogClock clock, WithoutStartLine)
    : clock_(std::move(clock)), path_(folder / UpdateLogFileName(clock_())) {
    // O_APPEND moves every write to the end of the file atomically, which is what keeps lines of concurrent
    // writers (other runs of the same day too) whole. O_NOFOLLOW: a symbolic link planted at the log's name never
    // leads the updater's lines into another file; O_NONBLOCK: a FIFO planted there cannot hold the start up. The
    // mode is 0644: the log holds no secret (RunKey and passwords are masked before they reach it) and is read by
    // whoever supports the workstation, as a log in the program's folder always has been.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, kUpdateLogMode);
    struct stat info {};
    if (fd_ >= 0 && (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1)) {
        // Not a plain file of its own: a device, a FIFO, or a hard link to some other file. No log then.
        ::close(fd_);
        fd_ = -1;
    }
}

TUpdateLog::~TUpdateLog() {
    Close();
}

void TUpdateLog::WriteLog(std::string_view text) {
    WriteLine(FormatLogTime(clock_()) + " " + StripTags(text) + "\r\n");
}

void TUpdateLog::WriteLine(const std::string& line) {
    std::shared_lock lock(mutex_);
    if (fd_ < 0) {
        return;
    }
    [[maybe_unused]] ssize_t written = ::write(fd_, line.data(), line.size());
}

void TUpdateLog::Close() {
    std::unique_lock lock(mutex_);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool TUpdateLog::IsOpen() const {
    std::shared_lock lock(mutex_);
    return fd_ >= 0;
}

}  // namespace revanto
