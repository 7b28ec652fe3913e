#include "install/database_update.h"

#include <QString>
#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "env/bridge.h"
#include "env/statements.h"
#include "install/library_contract.h"
#include "install/unpack.h"
#include "platform/database.h"
#include "platform/log_sink.h"

namespace revanto {

namespace {

// Delphi's Trim: everything up to the blank (control characters included) goes at both ends. UTF-8 sequences of
// other letters never hold such bytes, so working on bytes is safe.
std::string_view Trimmed(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) {
        ++begin;
    }
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// Lower case that knows Polish letters ("ŁÓDŹ" -> "łódź").
QString Folded(std::string_view text) {
    const std::string_view bare = Trimmed(text);
    return QString::fromUtf8(bare.data(), static_cast<qsizetype>(bare.size())).toLower();
}

void PauseWith(const std::function<void(std::chrono::milliseconds)>& sleep, std::chrono::milliseconds pause) {
    if (sleep) {
        sleep(pause);
    } else {
        std::this_thread::sleep_for(pause);
    }
}

// The lock row of one database: taken by its first module that needs an update, refreshed while held, and deleted
// when the database is done, also when an exception leaves it.
class DatabaseLockRow {
public:
    DatabaseLockRow(Connection& connection, LogSink& log) : connection_(connection), log_(log) {}
    ~DatabaseLockRow() {
        if (keeper_) {
            // Only on the way out of an exception: the error that brought us here is the one to report.
            try {
                Delete();
            } catch (...) {
            }
        }
    }
    DatabaseLockRow(const DatabaseLockRow&) = delete;
    DatabaseLockRow& operator=(const DatabaseLockRow&) = delete;

    bool Held() const { return keeper_ != nullptr; }

    // Tries kLockTries times while the row's holder shows it is alive, pausing between tries; a row whose time does
    // not move is waited for until its lease runs out, then taken over (a killed holder's transaction is gone with
    // its connection). Throws std::runtime_error(kLockFailedMessage) when the tries run out.
    void Take(const DatabaseUpdateContext& context) {
        if (!TryTake(context, kLockTries)) {
            throw std::runtime_error(kLockFailedMessage);
        }
    }

    // For a database that needed no update: a row of a holder that died after its last change (its users cannot log
    // in while it stays) is waited for until its lease runs out and removed; a row whose holder shows it is alive
    // is left to it. Throws DatabaseError when a row taken over cannot be deleted.
    void ClearIfAbandoned(const DatabaseUpdateContext& context) {
        try {
            if (!LockTime(connection_, kDatabaseUpdateLock)) {
                return;
            }
        } catch (const DatabaseError&) {
            return;
        }
        if (TryTake(context, 1)) {
            Delete();
        }
    }

    // Throws DatabaseError when the row cannot be deleted.
    void Delete() {
        keeper_.reset();
        DeleteLock(connection_, kDatabaseUpdateLock);
    }

private:
    // Takes the row: `tries` tries while its holder is alive, and past them while its time has not moved, until its
    // lease has run out. False when the tries ran out.
    bool TryTake(const DatabaseUpdateContext& context, int tries) {
        const std::chrono::seconds age = context.Lease.Age;
        // A row untouched for longer than this has had every chance to be refreshed and then to run out. Counted in
        // pauses, as the tries are.
        const std::chrono::milliseconds patience = age + std::chrono::seconds(5);
        std::chrono::milliseconds waited{0};
        std::optional<std::string> firstSeen;
        bool holderAlive = false;
        for (int attempt = 1;; ++attempt) {
            try {
                if (DeleteStaleLock(connection_, kDatabaseUpdateLock, age)) {
                    log_.WriteLog(LockTakenOverLine(kDatabaseUpdateLock, age));
                }
                InsertLock(connection_, kDatabaseUpdateLock);
                keeper_ = std::make_unique<LockKeeper>(connection_.Settings(), log_, context.Lease.Refresh);
                keeper_->Hold(kDatabaseUpdateLock);
                return true;
            } catch (const DatabaseError&) {
                // Held by another workstation: try again.
            }
            try {
                const std::optional<std::string> time = LockTime(connection_, kDatabaseUpdateLock);
                if (attempt == 1) {
                    firstSeen = time;
                } else if (time != firstSeen) {
                    holderAlive = true;  // refreshed, or released and taken again: somebody is working
                }
            } catch (const DatabaseError&) {
                holderAlive = true;  // cannot tell: the usual limit applies
            }
            const bool waitForLease = !holderAlive && waited < patience;
            if (attempt >= tries && !waitForLease) {
                return false;
            }
            PauseWith(context.Sleep, kLockRetryPause);
            waited += kLockRetryPause;
        }
    }

    Connection& connection_;
    LogSink& log_;
    std::unique_ptr<LockKeeper> keeper_;
};

// Gives the Close item back and forgets the update connection however the stage ends.
class StageScope {
public:
    StageScope(Bridge& bridge, LibraryHost& host) : bridge_(bridge), host_(host) { bridge_.EnableClose(false); }
    ~StageScope() {
        host_.UpdateConnection = nullptr;
        try {
            bridge_.EnableClose(true);
        } catch (...) {
        }
    }
    StageScope(const StageScope&) = delete;
    StageScope& operator=(const StageScope&) = delete;

private:
    Bridge& bridge_;
    LibraryHost& host_;
};

// The libraries' database services run on the database being updated, and on nothing once it is done.
class CurrentConnection {
public:
    CurrentConnection(LibraryHost& host, Connection& connection) : host_(host) { host_.UpdateConnection = &connection; }
    ~CurrentConnection() { host_.UpdateConnection = nullptr; }
    CurrentConnection(const CurrentConnection&) = delete;
    CurrentConnection& operator=(const CurrentConnection&) = delete;

private:
    LibraryHost& host_;
};

class StructureUpdate {
public:
    explicit StructureUpdate(DatabaseUpdateContext& context)
        : context_(context), host_(context.Host), bridge_(context.Host.GetBridge()), log_(context.Host.Log()) {}

    bool Run() {
        if (FindSelfUpdate()) {
            return true;
        }
        {
            StageScope scope(bridge_, host_);
            const DatabaseListView& list = context_.DatabaseList;
            for (int j = 0; j < list.SectionCount() && !abort_; ++j) {
                const std::string name = list.SectionName(j);
                if (name != "%") {
                    UpdateDatabase(j, name);
                }
            }
        }
        if (abort_) {
            return false;
        }
        if (failed_ > 0) {
            return bridge_.ShowMessageBox(FailedDatabasesText(failed_), kAttentionCaption, kConfirmFlags) == mb::kIdYes;
        }
        return true;
    }

private:
    // What is known about the database being updated.
    struct Database {
        std::string Name;
        int Line = -1;
        Connection* Link = nullptr;
        DatabaseLockRow* Lock = nullptr;
        bool Asked = false;
        bool Updated = false;
        bool Errors = false;
    };

    bool FindSelfUpdate() {
        TkvFileVersionInfo own;
        own.GetInfo("");
        for (size_t k = 0; k < context_.Modules.size(); ++k) {
            const TModul& modul = *context_.Modules[k];
            if (modul.UpdateCap && modul.Sygnatura == own.Sygnatura) {
                context_.SelfUpdateIndex = static_cast<int>(k);
                return true;
            }
        }
        return false;
    }

    void UpdateDatabase(int section, const std::string& name) {
        Database db;
        db.Name = name;
        db.Line = AddLoggedWorkLine(bridge_, log_, DatabaseLine(name));

        Connection connection(ConnectionRecipe(context_.DatabaseList, section, context_.Environment));
        const CurrentConnection current(host_, connection);
        try {
            connection.Open();
        } catch (const DatabaseError& e) {
            // Not reachable: counted below, and the log says why.
            LogConnectionFailure(log_, connection.Settings(), e.what());
        }
        if (!connection.IsOpen()) {
            bridge_.SetWorkLineSuffix(db.Line, kNoConnectionStatus);
            ++failed_;
            return;
        }
        if (ConsentWithheld(connection)) {
            bridge_.SetWorkLineSuffix(db.Line, kNoConsentStatus);
            ++failed_;
            return;
        }

        DatabaseLockRow lock(connection, log_);
        db.Link = &connection;
        db.Lock = &lock;
        for (size_t k = 0; k < context_.Modules.size(); ++k) {
            TModul& modul = *context_.Modules[k];
            if (!modul.UpdateCap || !AppliesToDatabase(&modul, name)) {
                continue;
            }
            ModuleStep(db, modul, static_cast<int>(k));
            if (db.Errors) {
                MarkBehind(name, k);
            }
            if (db.Errors || abort_) {
                break;
            }
        }

        if (db.Errors) {
            log_.WriteLog(DatabaseErrorsText(name));
            bridge_.SetWorkLineSuffix(db.Line, kStatusError);
            if (bridge_.ShowMessageBox(DatabaseErrorsText(name) + "!\nCzy chcesz kontynuować ?", kAttentionCaption,
                                       kErrorsFlags) != mb::kIdYes) {
                abort_ = true;
            }
            ++failed_;
        }
        if (abort_) {
            AddLoggedWorkLine(bridge_, log_, kAbortedLine);
        } else if (!db.Errors) {
            bridge_.SetWorkLineSuffix(db.Line, db.Updated ? kUpdatedStatus : kNotNeededStatus);
        }
        if (lock.Held()) {
            lock.Delete();
        } else if (!db.Errors && !abort_) {
            lock.ClearIfAbandoned(context_);
        }
    }

    // The module at `from` failed in the database `name`: it and the modules after it that the database still
    // waits for are behind there.
    void MarkBehind(const std::string& name, size_t from) {
        if (context_.Behind == nullptr) {
            return;
        }
        for (size_t k = from; k < context_.Modules.size(); ++k) {
            const TModul& modul = *context_.Modules[k];
            if (modul.UpdateCap && AppliesToDatabase(&modul, name)) {
                context_.Behind->insert(k);
            }
        }
    }

    bool ConsentWithheld(Connection& connection) {
        Query query = PrepareStatement(connection, Statement::SelectConsent);
        query.Execute();
        int rows = 0;
        while (query.Next()) {
            ++rows;
        }
        return rows == 1;
    }

    void ModuleStep(Database& db, TModul& modul, int index) {
        log_.WriteLog("Sygnatura: " + modul.Sygnatura);
        LoadedUpdateLibrary library(host_, modul, index);
        const int32_t result = AskCheck(library);
        if (result == KV_RESULT_NOT_NEEDED) {
            return;
        }
        if (result != KV_RESULT_NEEDED) {
            db.Errors = true;
            log_.WriteLog("! _Error 0x4");
            return;
        }
        if (!db.Asked) {
            if (bridge_.ShowMessageBox(ConfirmationText(db.Name), kAttentionCaption, kConfirmFlags) != mb::kIdYes) {
                abort_ = true;
            }
            db.Asked = true;
        }
        if (abort_) {
            return;
        }
        try {
            if (!db.Lock->Held()) {
                db.Lock->Take(context_);
                // Another workstation may have updated the database while this one waited for the lock: the
                // library is asked again, and a module that no longer needs its update is done here.
                if (AskCheck(library) == KV_RESULT_NOT_NEEDED) {
                    return;
                }
            }
            WaitForLogouts(db);
            bridge_.SetWorkLineSuffix(db.Line, kInProgressStatus);
            db.Link->BeginTransaction();
            UpdateInTransaction(db, library);
        } catch (const std::exception&) {
            log_.WriteLog("! _Error 0x3");
            db.Errors = true;
        }
    }

    // Action 1: whether the database needs the module's update; a library that fails counts as an error (10).
    static int32_t AskCheck(LoadedUpdateLibrary& library) {
        try {
            return library.Call(KV_ACTION_CHECK_DATABASE);
        } catch (const ELibraryCallFailed&) {
            return 10;
        }
    }

    // Action 2, then action 1 again while it still answers "needed", all in one transaction that is committed only
    // when every call succeeded.
    void UpdateInTransaction(Database& db, LoadedUpdateLibrary& library) {
        Connection& connection = *db.Link;
        try {
            for (int round = 1;; ++round) {
                if (library.Call(KV_ACTION_UPDATE_DATABASE) == KV_RESULT_DONE) {
                    db.Updated = true;
                } else {
                    db.Errors = true;
                    log_.WriteLog("! _Error 0x1");
                    break;
                }
                if (library.Call(KV_ACTION_CHECK_DATABASE) != KV_RESULT_NEEDED) {
                    break;
                }
                if (round == kMaxUpdateRounds) {
                    db.Errors = true;
                    log_.WriteLog("! Biblioteka uaktualnienia \"" + host_.CurrentModul->ProductName +
                                  "\" nadal wymaga aktualizacji po " + std::to_string(kMaxUpdateRounds) +
                                  " wykonaniach akcji 2");
                    break;
                }
            }
            if (db.Errors) {
                connection.Rollback();
            } else {
                connection.Commit();
            }
        } catch (const std::exception& e) {
            try {
                connection.Rollback();
            } catch (const std::exception&) {
                // The transaction is gone with the failure itself.
            }
            log_.WriteLog(std::string("! Exception.Message: ") + e.what());
            log_.WriteLog("! _Error 0x2");
            db.Errors = true;
        }
    }

    // Polls the sessions once a second until nobody is logged in; there is no limit and no way to cancel.
    void WaitForLogouts(const Database& db) {
        auto activeSessions = [&] {
            Query query = PrepareStatement(*db.Link, Statement::CountActiveSessions);
            query.Execute();
            return query.Next() ? query.Int(0) : 0;
        };
        if (activeSessions() <= 0) {
            return;
        }
        bridge_.ShowWait(LogoutWaitText(db.Name), 0);
        try {
            do {
                PauseWith(context_.LogoutPause, kLogoutPollPause);
            } while (activeSessions() > 0);
        } catch (...) {
            bridge_.CloseWait();
            throw;
        }
        bridge_.CloseWait();
    }

    DatabaseUpdateContext& context_;
    LibraryHost& host_;
    Bridge& bridge_;
    LogSink& log_;
    bool abort_ = false;
    int failed_ = 0;
};

}  // namespace

std::string DatabaseLine(const std::string& name) {
    return "Uaktualnienie struktury bazy \"" + name + "\"";
}

std::string ConfirmationText(const std::string& name) {
    return "Baza danych \"" + name +
           "\" wymaga uaktualnienia.\nPrzed rozpoczęciem aktualizacji zaleca się wykonać jej kopię.\nCzy chcesz "
           "kontynuować?";
}

std::string LogoutWaitText(const std::string& name) {
    return "Trwa oczekiwanie na wylogowanie się personelu z bazy danych \"" + name + "\".";
}

std::string DatabaseErrorsText(const std::string& name) {
    return "Wystąpiły błędy podczas przeprowadzania aktualizacji struktury bazy danych \"" + name + "\"";
}

std::string FailedDatabasesText(int count) {
    return "Nie udało się  uaktualnić " + std::to_string(count) + " baz(y) danych!\nCzy chcesz kontynuować ?";
}

bool AppliesToDatabase(const TModul* modul, std::string_view name) {
    if (modul == nullptr) {
        return false;
    }
    const std::string_view list = modul->BazyDanych;
    const QString wanted = Folded(name);
    bool anyPart = false;
    size_t start = 0;
    while (start <= list.size()) {
        const size_t end = std::min(list.find(';', start), list.size());
        const std::string_view part = list.substr(start, end - start);
        if (!part.empty()) {
            anyPart = true;
            if (Folded(part) == wanted) {
                return true;
            }
        }
        start = end + 1;
    }
    return !anyPart;
}

bool UpdateDatabases(DatabaseUpdateContext& context) {
    StructureUpdate stage(context);
    return stage.Run();
}

}  // namespace revanto
