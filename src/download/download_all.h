#pragma once
// DownloadAll: the first step of the installation. Makes sure the package table of the default database holds the
// complete, verified package of every chosen update: polls the table, starts one download worker per missing
// package under the package's lock row (so only one workstation of the installation fetches it), shows the
// percentages in the work list and gives up when nothing has moved for too long.

#include <chrono>
#include <functional>
#include <string>

#include "download/download_request.h"
#include "download/secondary_thread.h"
#include "env/database_access.h"
#include "env/installation.h"
#include "env/work_texts.h"

namespace revanto {

class Bridge;
class Connection;
class LogSink;
class NormalPriorityLauncher;

inline constexpr const char* kDownloadStatusLine = "Pobieranie uaktualnień:";
inline constexpr const char* kDownloadIdleMessage = "Upłynął limit bezczynności pobierania uaktualnień!";
inline constexpr const char* kWorkerConnectionMessage = "Nie można zestawić połączenia z domyślną bazą danych";
inline constexpr const char* kBadCrcSuffix = "<FONT COLOR=\"clRed\">Błąd sumy CRC</FONT>";
inline constexpr const char* kRefusedSuffix = "<FONT COLOR=\"clRed\">Nie można pobrać pliku uaktualnienia!</FONT>";

struct DownloadTiming {
    std::chrono::milliseconds PollInterval{500};
    int IdleLimit = 240;                       // polls in a row without change (about two minutes)
    std::chrono::milliseconds StopPause{500};  // after telling the workers to stop
    LockLease Lease;                           // how held lock rows are refreshed and dead holders' rows taken over
    // After a failed request of a package (a wrong checksum, type or length, a cut or refused transfer) this
    // workstation asks for it again only after a pause that doubles from RetryFirst at each failure up to RetryMax.
    std::chrono::milliseconds RetryFirst{1000};
    std::chrono::milliseconds RetryMax{60000};
    WorkerTiming Worker;
};

// What the download stage works with; the primary worker builds one per pass, tests their own.
struct DownloadContext {
    TModulList& Modules;            // items with an UpdateCap are fetched; the others are ignored
    Connection& DefaultConnection;  // open, on the calling thread
    Bridge& Screen;                 // work-list lines and ShowDownloadProgress
    LogSink& Log;
    std::function<bool()> Terminated;                      // the primary worker's terminate flag
    std::function<void(std::chrono::milliseconds)> Sleep;  // a sleep that ends early on termination
    bool InternetOff = false;                              // no workers: only what the table already holds
    DownloadSettings Request;
    DownloadTiming Timing;
    NormalPriorityLauncher* Launcher = nullptr;  // where the download threads are made (null: on this thread)
};

// Runs the stage on the calling thread (the default connection's). A package's lock row that another workstation
// has stopped refreshing for longer than the lease is taken over at the poll. A failed request is logged with its
// reason (a line beginning with "!"; a request that got no answer, once per item and reason) and followed by the
// pause of DownloadTiming. Returns true when every item with an entry
// ends with Complete = 100 (the status line then gets "OK"); false when the stage was terminated first or a
// package is not right (its line then gets the red suffix for 101 or 102). Throws EKvException on the idle
// time-out (kDownloadIdleMessage, after one log line per item: signature "=" Complete "%") and when a worker's
// connection cannot be opened (kWorkerConnectionMessage); DatabaseError from the clean-up of stale locks or the
// poll. On every way out the workers it started are stopped and waited for, and the lock rows it took are deleted.
bool DownloadAll(DownloadContext& context);

// The main window's ShowDownloadProgress (main thread), on its work-list operations: for each item with an entry,
// in list order, adds the line "* Program <name>" or "* Moduł <name>" when the item has none yet (WorkLine -1;
// the line is not logged) and, when Complete is 0 to 100, sets the line's status tail to "<Complete> %".
void ShowDownloadLines(TModulList& modules, const std::function<int(const std::string&)>& addWorkLine,
                       const std::function<void(int, const std::string&)>& setWorkLineSuffix);

}  // namespace revanto
