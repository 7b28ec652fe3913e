#pragma once
// Starting the real KvUpdate executable in tests: on the offscreen platform, with a sample installation's settings
// files, its own runtime folder (lock and wait-application socket) and log folder, and messages on standard error
// instead of message boxes.

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "fixtures/sample_installation.h"

namespace revanto::uitest {

struct KvUpdateFolders {
    std::filesystem::path runtimeDir;
    std::filesystem::path logDir;
};

inline QProcessEnvironment KvUpdateEnvironment(const fixtures::SampleInstallation& sample,
                                               const KvUpdateFolders& folders) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : sample.Environment()) {
        environment.insert(QString::fromStdString(name), QString::fromStdString(value));
    }
    environment.insert(QStringLiteral("KVUPDATE_RUNTIME_DIR"), QString::fromStdString(folders.runtimeDir.string()));
    environment.insert(QStringLiteral("KVUPDATE_LOG_DIR"), QString::fromStdString(folders.logDir.string()));
    environment.insert(QStringLiteral("KVUPDATE_NO_MESSAGEBOX"), QStringLiteral("1"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return environment;
}

inline void StartKvUpdate(QProcess& process, const fixtures::SampleInstallation& sample, const KvUpdateFolders& folders,
                          const QStringList& arguments = {}) {
    process.setProcessEnvironment(KvUpdateEnvironment(sample, folders));
    process.start(QStringLiteral(KVUPDATE_PATH), arguments);
}

// The text of the one daily log in `logDir` (empty when there is none yet).
inline std::string ReadDailyLog(const std::filesystem::path& logDir) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(logDir, error)) {
        if (entry.path().filename().string().rfind("UpdateLog_", 0) == 0) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            return text.str();
        }
    }
    return {};
}

inline int CountOccurrences(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

inline constexpr const char* kStartLine = " >>>>>>>>>>>>> START\r\n";

// Polls the daily log until it holds `count` start lines or `limit` has passed.
inline bool WaitForStartLines(const std::filesystem::path& logDir, int count,
                              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (CountOccurrences(ReadDailyLog(logDir), kStartLine) < count) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace revanto::uitest
