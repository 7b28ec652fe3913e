#pragma once
// TSecondaryThread: the download worker that fetches one item's package into the package table kv_updates of the
// default database. It sends the download request and does everything with the answer in its progress callback:
// checks the type and length, replaces the item's row, records the percentage, verifies the CRC-32 and stores the
// package, deleting the item's lock row in the same transaction (the fetching it guarded is over). Its outcome is read from the table and from the entry's Complete (101, 102).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "download/download_request.h"
#include "platform/database.h"
#include "platform/normal_priority.h"

namespace revanto {

class LogSink;
class MemoryStream;
class TModul;

struct WorkerTiming {
    std::chrono::milliseconds ProgressInterval{500};  // the least time between two percentages written
    std::chrono::milliseconds RefusalPause{2000};     // the pause after an answer was refused (102)
};

// The content type of a package answer, compared exactly.
inline constexpr const char* kPackageContentType = "application/x-compress";
// Values of Complete that only the worker sets.
inline constexpr int32_t kCompleteBadCrc = 101;
inline constexpr int32_t kCompleteRefused = 102;

class TSecondaryThread {
public:
    // Created suspended: no thread and no connection until Start.
    TSecondaryThread();
    // Sets Terminated and waits for the thread; so whoever owns the worker never leaves it running on a freed item.
    ~TSecondaryThread();
    TSecondaryThread(const TSecondaryThread&) = delete;
    TSecondaryThread& operator=(const TSecondaryThread&) = delete;

    // The item whose package is fetched (it must carry an UpdateCap); not owned, and it must outlive the thread.
    TModul* Modul = nullptr;
    // Where the thread is made, so that it runs at the process's normal priority although the worker that starts
    // it runs below; null: made on the calling thread. Not owned.
    NormalPriorityLauncher* Launcher = nullptr;

    // Starts the thread. The thread first opens its own connection from `connection` (a copy of the default
    // connection's settings: Qt's connections belong to the thread that opens them) and Start waits for that:
    // it returns whether the connection is open. When it is not, the thread sends no request and ends by itself
    // (clearing the item's DownloadThread). Never throws. Call once.
    bool Start(DatabaseSettings connection, DownloadSettings request, LogSink& log, WorkerTiming timing = {});

    // Asks the worker to stop: the transfer stops at the next block and a pause ends at once. The row keeps what
    // was last written.
    void Terminate();
    bool Terminated() const { return terminated_.load(); }
    // True once the thread has done everything, the item's DownloadThread cleared included.
    bool Finished() const { return finished_.load(); }
    // Waits for the thread (nothing when it was never started or has been waited for).
    void WaitFor();

    // How the worker's request ended; read it once Finished() is true.
    struct Outcome {
        bool Stored = false;     // the package is in the table, complete and verified
        bool Failed = false;     // neither stored nor stopped by Terminate: the package is still missing
        bool Unreached = false;  // the request failed in the transport before any answer came
        std::string Reason;      // why it failed, for the log
    };
    const Outcome& Result() const { return outcome_; }

private:
    void Run(std::promise<bool>& opened);
    void Execute();
    void OnProgress(const std::string& contentType, MemoryStream& answer, bool& go, int64_t contentLength);
    bool IsAborted() const { return Terminated(); }
    void SetComplete(int32_t value);
    // The answer is not the package (`why`): reading stops, Complete becomes 102, and the worker pauses.
    void Refuse(bool& go, std::string why);
    void Pause(std::chrono::milliseconds duration);
    void WriteProgress(int64_t percent);

    DatabaseSettings connectionSettings_;
    DownloadSettings request_;
    LogSink* log_ = nullptr;
    WorkerTiming timing_;

    // Used on the worker's thread only; the queries die before the connection.
    std::unique_ptr<Connection> connection_;
    std::unique_ptr<Query> progress_;  // the progress statement, loaded once the answer is accepted
    std::optional<std::chrono::steady_clock::time_point> lastProgressWrite_;  // none: the next one is written
    bool verified_ = false;  // the whole answer has been checked (and stored when right)
    bool stored_ = false;    // the package is in the table, complete
    Outcome outcome_;        // written on the worker's thread before finished_
    uint32_t crc_ = 0;       // CRC-32 of the first checked_ bytes of the answer
    int64_t checked_ = 0;

    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
    std::mutex pauseMutex_;
    std::condition_variable pauseWake_;  // signalled by Terminate; guarded by pauseMutex_
    std::thread thread_;
};

}  // namespace revanto
