#pragma once
// Where the stages write their log lines. The application's daily update log implements it; tests record lines.

#include <string_view>

namespace revanto {

class LogSink {
public:
    virtual ~LogSink() = default;
    // Appends one line (HTML tags are stripped by the implementation). Callable from any thread.
    virtual void WriteLog(std::string_view text) = 0;
};

// A sink that drops every line: for tools that run a stage without a log.
class NullLogSink : public LogSink {
public:
    void WriteLog(std::string_view) override {}
};

}  // namespace revanto
