#include "download/download_all.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "env/bridge.h"
#include "env/kv_exception.h"
#include "env/statements.h"
#include "platform/database.h"
#include "platform/log_sink.h"

namespace revanto {

namespace {

// One row of the poll: a package (partly) in the table.
struct PackageRow {
    std::string Sygnatura;
    int32_t Complete = 0;
    TkvVersionNumber Version;
    int32_t WersjaBazy = 0;
    int32_t WersjaLacznika = 0;
};

std::vector<PackageRow> ReadPackageRows(Query& poll) {
    poll.Execute();
    std::vector<PackageRow> rows;
    while (poll.Next()) {
        PackageRow row;
        row.Sygnatura = poll.Text(0);
        row.Complete = static_cast<int32_t>(poll.Int(1));
        row.Version = {static_cast<int32_t>(poll.Int(2)), static_cast<int32_t>(poll.Int(3)),
                       static_cast<int32_t>(poll.Int(4)), static_cast<int32_t>(poll.Int(5))};
        row.WersjaBazy = static_cast<int32_t>(poll.Int(6));
        row.WersjaLacznika = static_cast<int32_t>(poll.Int(7));
        rows.push_back(std::move(row));
    }
    // Next has released the result after the last row: the workers' writes are not held up by this read.
    return rows;
}

// The package of the item's entry, exactly: the signature and all six version columns.
bool IsPackageOf(const PackageRow& row, const TModul& item) {
    const TUpdateCap& entry = *item.UpdateCap;
    return row.Sygnatura == item.Sygnatura && row.Version == entry.Version && row.WersjaBazy == entry.WersjaBazy &&
           row.WersjaLacznika == entry.WersjaLacznika;
}

// Runs `visit` for each item with an update, in list order, holding the item's Guard (its download state is shared
// with its worker).
template <typename Visit>
void ForEachChosenItem(TModulList& modules, Visit&& visit) {
    for (const auto& item : modules) {
        if (!item->UpdateCap) {
            continue;
        }
        std::lock_guard lock(item->Guard);
        visit(*item);
    }
}

// The workers this stage started and the lock rows it holds. It owns the workers (an item's DownloadThread only
// marks its running worker), so whatever way the stage is left, its workers are stopped and waited for before
// the items they write to can be freed, and its lock rows are deleted once nobody of ours writes the rows they
// guard any more.
class DownloadCrew {
public:
    explicit DownloadCrew(DownloadContext& context) : ctx_(context) {}
    ~DownloadCrew() {
        try {
            StopAll();
        } catch (...) {
            // Leaving on an error already: nothing more to report.
        }
    }
    DownloadCrew(const DownloadCrew&) = delete;
    DownloadCrew& operator=(const DownloadCrew&) = delete;

    // Tries to take the item's lock row (held by the caller: the item's Guard). A lock held elsewhere, and any
    // database error, leave it untaken; the next poll tries again.
    void TryLock(TModul& item) {
        try {
            // A row whose holder stopped refreshing it is a dead workstation's: it is taken over.
            if (DeleteStaleLock(ctx_.DefaultConnection, item.Sygnatura, ctx_.Timing.Lease.Age)) {
                ctx_.Log.WriteLog(LockTakenOverLine(item.Sygnatura, ctx_.Timing.Lease.Age));
            }
            InsertLock(ctx_.DefaultConnection, item.Sygnatura);
        } catch (const std::exception&) {
            return;
        }
        item.LockTaken = true;
        if (!keeper_) {
            keeper_.emplace(ctx_.DefaultConnection.Settings(), ctx_.Log, ctx_.Timing.Lease.Refresh);
        }
        keeper_->Hold(item.Sygnatura);
    }

    // Starts a worker for the item (caller holds its Guard). Throws EKvException when the worker's connection is
    // not open.
    void StartWorker(TModul& item) {
        auto worker = std::make_unique<TSecondaryThread>();
        item.DownloadThread = worker.get();
        worker->Modul = &item;
        worker->Launcher = ctx_.Launcher;
        TSecondaryThread& started = *worker;
        workers_.push_back(std::move(worker));
        if (!started.Start(ctx_.DefaultConnection.Settings(), ctx_.Request, ctx_.Log, ctx_.Timing.Worker)) {
            throw EKvException(kWorkerConnectionMessage);
        }
    }

    // Frees the workers that have ended, so a server that keeps refusing does not pile them up; a failed request
    // is logged and puts the item's next request off, and the lock row of a package now stored is deleted at once
    // (a run killed while other packages still come leaves no row behind for a package nobody needs to fetch).
    void Reap() {
        for (auto it = workers_.begin(); it != workers_.end();) {
            if ((*it)->Finished()) {
                NoteOutcome(**it);
                if ((*it)->Result().Stored && (*it)->Modul != nullptr) {
                    std::lock_guard lock((*it)->Modul->Guard);
                    Unlock(*(*it)->Modul);
                }
                Forget(**it);
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Whether the item may be requested now: no worker of ours for it has yet to be reaped, and its pause after a
    // failure is over.
    bool MayRequest(const TModul& item) const {
        const bool pending =
            std::any_of(workers_.begin(), workers_.end(), [&](const auto& worker) { return worker->Modul == &item; });
        if (pending) {
            return false;
        }
        const auto retry = retries_.find(item.Sygnatura);
        return retry == retries_.end() || std::chrono::steady_clock::now() >= retry->second.NotBefore;
    }

    // Tells every running worker to stop, gives them the pause, waits for them, then deletes the lock rows taken.
    // Errors of the lock deletion are ignored (see Unlock).
    void StopAll() {
        bool anyRunning = false;
        ForEachChosenItem(ctx_.Modules, [&](TModul& item) {
            if (item.DownloadThread != nullptr) {
                item.DownloadThread->Terminate();
                anyRunning = true;
            }
        });
        for (const auto& worker : workers_) {
            worker->Terminate();
        }
        if (anyRunning) {
            std::this_thread::sleep_for(ctx_.Timing.StopPause);
        }
        for (const auto& worker : workers_) {
            worker->WaitFor();
            Forget(*worker);
        }
        workers_.clear();
        ForEachChosenItem(ctx_.Modules, [&](TModul& item) { Unlock(item); });
        keeper_.reset();
    }

    // Deletes the item's lock row when this workstation holds it (caller holds the item's Guard). An error is
    // ignored: a row left behind is taken over or cleaned up once its lease has run out.
    void Unlock(TModul& item) {
        if (!item.LockTaken) {
            return;
        }
        try {
            DeleteLock(ctx_.DefaultConnection, item.Sygnatura);
        } catch (const std::exception&) {
        }
        if (keeper_) {
            keeper_->Release(item.Sygnatura);
        }
        item.LockTaken = false;
    }

private:
    // The failures of one item's requests in this stage.
    struct Retry {
        int Failures = 0;
        std::chrono::steady_clock::time_point NotBefore;
        std::set<std::string> Unreached;  // reasons already logged of requests that got no answer
    };

    void NoteOutcome(const TSecondaryThread& worker) {
        const TSecondaryThread::Outcome& outcome = worker.Result();
        if (!outcome.Failed || worker.Modul == nullptr) {
            return;
        }
        const std::string& sygnatura = worker.Modul->Sygnatura;
        Retry& retry = retries_[sygnatura];
        const DownloadTiming& timing = ctx_.Timing;
        // 1 s, 2 s, 4 s ... up to the most: a package that keeps arriving damaged is not fetched back to back.
        std::chrono::milliseconds pause = timing.RetryFirst;
        for (int i = 0; i < retry.Failures && pause < timing.RetryMax; ++i) {
            pause *= 2;
        }
        pause = std::min(pause, timing.RetryMax);
        ++retry.Failures;
        retry.NotBefore = std::chrono::steady_clock::now() + pause;
        if (outcome.Unreached) {
            // The same refusal at every try says nothing new: once per item and reason.
            if (retry.Unreached.insert(outcome.Reason).second) {
                ctx_.Log.WriteLog("!Nie można pobrać uaktualnienia \"" + sygnatura + "\": " + outcome.Reason);
            }
            return;
        }
        ctx_.Log.WriteLog("!Pobranie uaktualnienia \"" + sygnatura + "\" nieudane (" + std::to_string(retry.Failures) +
                          "): " + outcome.Reason + "; ponowna próba za " + std::to_string(pause.count()) + " ms");
    }

    // A worker that has ended no longer marks its item (it clears the mark itself; this covers a thread that
    // could not even start).
    static void Forget(TSecondaryThread& worker) {
        if (worker.Modul == nullptr) {
            return;
        }
        std::lock_guard lock(worker.Modul->Guard);
        if (worker.Modul->DownloadThread == &worker) {
            worker.Modul->DownloadThread = nullptr;
        }
    }

    DownloadContext& ctx_;
    std::vector<std::unique_ptr<TSecondaryThread>> workers_;
    std::optional<LockKeeper> keeper_;      // while lock rows are held: keeps them younger than the clean-up age
    std::map<std::string, Retry> retries_;  // by the item's signature
};

void ShowProgress(DownloadContext& ctx) {
    ctx.Screen.ShowDownloadProgress(ctx.Modules);
}

bool IsTerminated(const DownloadContext& ctx) {
    return ctx.Terminated && ctx.Terminated();
}

// What one poll of the package table found.
struct Completion {
    int64_t Sum = 0;       // of the percentages 0..100, the measure of progress
    bool Missing = false;  // some package is not complete yet
};

// Reads the completion of every chosen package from the table into its entry (0 when it has no row).
Completion ReadCompletion(DownloadContext& ctx, Query& poll) {
    const std::vector<PackageRow> rows = ReadPackageRows(poll);
    Completion completion;
    ForEachChosenItem(ctx.Modules, [&](TModul& item) {
        int32_t& complete = item.UpdateCap->Complete;
        complete = 0;
        for (const PackageRow& row : rows) {
            if (IsPackageOf(row, item)) {
                complete = row.Complete;
                break;
            }
        }
        if (complete <= 100) {
            completion.Sum += complete;
        }
        if (complete < 100) {
            completion.Missing = true;
        }
    });
    return completion;
}

// Starts a worker for every package that is missing and that nobody of ours fetches, once its lock row is ours.
void StartMissingWorkers(DownloadContext& ctx, DownloadCrew& crew) {
    crew.Reap();
    if (ctx.InternetOff) {
        return;
    }
    ForEachChosenItem(ctx.Modules, [&](TModul& item) {
        if (item.UpdateCap->Complete >= 100 || item.DownloadThread != nullptr || !crew.MayRequest(item)) {
            return;
        }
        if (!item.LockTaken) {
            crew.TryLock(item);
        }
        if (item.LockTaken) {
            crew.StartWorker(item);
        }
    });
}

// The idle limit: polls in a row without progress count down; progress shows and starts the count again. Throws
// EKvException kDownloadIdleMessage, after one log line per item (signature "=" Complete "%"), when it runs out.
class IdleLimit {
public:
    explicit IdleLimit(DownloadContext& ctx) : ctx_(ctx), left_(ctx.Timing.IdleLimit) {}

    void Check(const Completion& completion) {
        if (completion.Sum != lastSum_) {
            left_ = ctx_.Timing.IdleLimit;
            lastSum_ = completion.Sum;
            ShowProgress(ctx_);
            return;
        }
        if (--left_ > 0) {
            return;
        }
        ForEachChosenItem(ctx_.Modules, [&](TModul& item) {
            ctx_.Log.WriteLog(item.Sygnatura + "=" + std::to_string(item.UpdateCap->Complete) + "%");
        });
        throw EKvException(kDownloadIdleMessage);
    }

private:
    DownloadContext& ctx_;
    int left_;
    int64_t lastSum_ = 0;
};

// The outcome: true when every chosen package is complete (the status line then gets "OK"); otherwise the lines
// of the packages that are not right get their red suffix.
bool ReportOutcome(DownloadContext& ctx, int statusLine) {
    bool result = true;
    for (const auto& item : ctx.Modules) {
        if (!item->UpdateCap) {
            continue;
        }
        int32_t complete;
        {
            std::lock_guard lock(item->Guard);
            complete = item->UpdateCap->Complete;
        }
        if (complete == 100) {
            continue;
        }
        result = false;
        if (complete == kCompleteBadCrc) {
            ctx.Screen.SetWorkLineSuffix(item->WorkLine, kBadCrcSuffix);
        } else if (complete == kCompleteRefused) {
            ctx.Screen.SetWorkLineSuffix(item->WorkLine, kRefusedSuffix);
        }
    }
    if (result) {
        ctx.Screen.SetWorkLineSuffix(statusLine, kStatusOk);
    }
    return result;
}

void Pause(DownloadContext& ctx) {
    if (ctx.Sleep) {
        ctx.Sleep(ctx.Timing.PollInterval);
    } else {
        std::this_thread::sleep_for(ctx.Timing.PollInterval);
    }
}

}  // namespace

bool DownloadAll(DownloadContext& ctx) {
    const int statusLine = ctx.Screen.AddWorkLine(kDownloadStatusLine);
    ctx.Log.WriteLog(kDownloadStatusLine);

    DeleteStaleLocks(ctx.DefaultConnection);
    Query poll = PrepareStatement(ctx.DefaultConnection, Statement::PollUpdates);
    DownloadCrew crew(ctx);
    IdleLimit idle(ctx);
    while (!IsTerminated(ctx)) {
        const Completion completion = ReadCompletion(ctx, poll);
        if (!completion.Missing) {
            ShowProgress(ctx);
            break;
        }
        StartMissingWorkers(ctx, crew);
        idle.Check(completion);
        Pause(ctx);
    }
    crew.StopAll();
    return ReportOutcome(ctx, statusLine);
}

void ShowDownloadLines(TModulList& modules, const std::function<int(const std::string&)>& addWorkLine,
                       const std::function<void(int, const std::string&)>& setWorkLineSuffix) {
    for (auto& item : modules) {
        if (!item->UpdateCap) {
            continue;
        }
        int32_t complete;
        {
            std::lock_guard lock(item->Guard);
            complete = item->UpdateCap->Complete;
        }
        if (item->WorkLine == -1) {
            item->WorkLine =
                addWorkLine(std::string("* ") + (item->IsProgram ? "Program" : "Moduł") + " " + item->ProductName);
        }
        if (complete >= 0 && complete <= 100) {
            setWorkLineSuffix(item->WorkLine, std::to_string(complete) + " %");
        }
    }
}

}  // namespace revanto
