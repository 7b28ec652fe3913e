#include "download/secondary_thread.h"

#include <algorithm>
#include <exception>

#include "env/crc32.h"
#include "env/database_access.h"
#include "env/installation.h"
#include "env/statements.h"
#include "platform/log_sink.h"
#include "platform/stream.h"

namespace revanto {

TSecondaryThread::TSecondaryThread() = default;

TSecondaryThread::~TSecondaryThread() {
    Terminate();
    WaitFor();
}

bool TSecondaryThread::Start(DatabaseSettings connection, DownloadSettings request, LogSink& log, WorkerTiming timing) {
    connectionSettings_ = std::move(connection);
    request_ = std::move(request);
    log_ = &log;
    timing_ = timing;
    try {
        auto opened = std::make_shared<std::promise<bool>>();
        std::future<bool> answer = opened->get_future();
        thread_ = StartThreadAtNormalPriority(Launcher, [this, opened] { Run(*opened); });
        return answer.get();
    } catch (...) {
        return false;  // no thread could be started: no connection either
    }
}

void TSecondaryThread::Terminate() {
    {
        std::lock_guard lock(pauseMutex_);
        terminated_.store(true);
    }
    pauseWake_.notify_all();
}

void TSecondaryThread::WaitFor() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
}

void TSecondaryThread::Run(std::promise<bool>& opened) {
    bool open = false;
    try {
        connection_ = std::make_unique<Connection>(connectionSettings_);
        connection_->Open();
        open = connection_->IsOpen();
    } catch (...) {
        // Reported by the answer: the stage that started the worker decides what a missing connection means.
    }
    opened.set_value(open);

    if (open) {
        Execute();
    }

    try {
        progress_.reset();
        if (connection_) {
            connection_->Close();
        }
        connection_.reset();
    } catch (...) {
        log_->WriteLog("!Secondary Thread 0x2 Exception.Message: " + ExceptionText(std::current_exception()));
    }

    try {
        if (Modul != nullptr) {
            std::lock_guard lock(Modul->Guard);
            if (Modul->DownloadThread == this) {
                Modul->DownloadThread = nullptr;
            }
        }
    } catch (...) {
        log_->WriteLog("!Secondary Thread 0x3 Exception.Message: " + ExceptionText(std::current_exception()));
    }
    finished_.store(true);
}

void TSecondaryThread::Execute() {
    try {
        // The answer stream holds the package while it arrives; it is freed when the request is done.
        MemoryStream answer;
        const std::string body = BuildRequestBody(*Modul, request_);
        // The catalogue says how long the package is: an answer is never read beyond that (and one byte more, to
        // see that it is longer), whatever the server announces or sends. (A negative Size admits no byte at all.)
        HttpsOptions https = request_.Https;
        https.MaxBodySize = std::max<int64_t>(Modul->UpdateCap->Size, 0);
        // The result does not matter: everything that counts happens in OnProgress.
        TransferFailure failure;
        PostRequest(
            answer, request_.Server,
            [this](const std::string& type, MemoryStream& stream, bool& go, int64_t length) {
                OnProgress(type, stream, go, length);
            },
            body, request_.Action, [this] { return IsAborted(); }, https, &failure);
        if (!failure.Reason.empty() && outcome_.Reason.empty()) {
            outcome_.Unreached = failure.BeforeAnswer;
            outcome_.Reason = failure.BeforeAnswer ? failure.Reason : "przerwane pobieranie: " + failure.Reason;
        }
    } catch (...) {
        const std::string error = ExceptionText(std::current_exception());
        log_->WriteLog("!Secondary Thread 0x1 Exception.Message: " + error);
        if (outcome_.Reason.empty()) {
            outcome_.Reason = error;
        }
    }
    if (!stored_ && !Terminated()) {
        outcome_.Failed = true;
        if (outcome_.Reason.empty()) {
            outcome_.Reason = "pobieranie nie zostało dokończone";
        }
    }
}

void TSecondaryThread::SetComplete(int32_t value) {
    std::lock_guard lock(Modul->Guard);
    Modul->UpdateCap->Complete = value;
}

void TSecondaryThread::Pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(pauseMutex_);
    pauseWake_.wait_for(lock, duration, [this] { return terminated_.load(); });
}

void TSecondaryThread::Refuse(bool& go, std::string why) {
    go = false;
    if (outcome_.Reason.empty()) {
        outcome_.Reason = std::move(why);
    }
    SetComplete(kCompleteRefused);
    Pause(timing_.RefusalPause);
}

void TSecondaryThread::WriteProgress(int64_t percent) {
    if (!progress_) {
        progress_ = std::make_unique<Query>(*connection_, StatementSql(Statement::UpdateProgress, connection_->Kind()));
        progress_->BindText(":sygnatura", Modul->Sygnatura);
    }
    progress_->BindInt(":complete", percent);
    progress_->Execute();
}

void TSecondaryThread::OnProgress(const std::string& contentType, MemoryStream& answer, bool& go,
                                  int64_t contentLength) {
    const TUpdateCap& entry = *Modul->UpdateCap;
    const int64_t received = answer.Size();

    // An answer longer than the catalogue's Size is refused like one of the wrong length, as soon as it shows it:
    // by its Content-Length before the body (below), or by its bytes (a body sent chunked, past the length it
    // announced) at the first byte beyond Size, where PostRequest stops reading. Nothing of it is stored.
    if (received > entry.Size) {
        Refuse(go, "odpowiedź dłuższa niż " + std::to_string(entry.Size) + " B");
        return;
    }
    // The checksum follows the bytes as they arrive, while they are still in the cache, so that the whole package
    // is not read once more at the end.
    if (received > checked_) {
        crc_ = TMJFCRC32::RunningCRC(crc_, answer.Data().data() + checked_, static_cast<size_t>(received - checked_));
        checked_ = received;
    }

    if (received == 0) {
        if (contentType != kPackageContentType) {
            Refuse(go, "typ odpowiedzi \"" + contentType + "\" zamiast \"" + kPackageContentType + "\"");
            return;
        }
        if (contentLength != entry.Size) {
            Refuse(go, "długość odpowiedzi " + std::to_string(contentLength) + " B zamiast " +
                           std::to_string(entry.Size) + " B");
            return;
        }
        // The answer is the package: the row starts anew, complete NULL, whatever version it held before.
        Query remove = PrepareStatement(*connection_, Statement::DeleteUpdate);
        remove.BindText(":sygnatura", Modul->Sygnatura);
        remove.Execute();
        Query insert = PrepareStatement(*connection_, Statement::InsertUpdate);
        BindPackageKey(insert, *Modul);
        insert.BindNull(":complete");
        insert.Execute();
        progress_ = std::make_unique<Query>(*connection_, StatementSql(Statement::UpdateProgress, connection_->Kind()));
        progress_->BindText(":sygnatura", Modul->Sygnatura);
        verified_ = false;
        crc_ = 0;
        checked_ = 0;
        return;
    }

    if (received == contentLength) {
        // The final call after the reading sees the same whole answer again; it was checked (and stored) once.
        if (verified_) {
            return;
        }
        verified_ = true;
        if (crc_ == entry.CRC) {
            // The package and the end of its lock row in one transaction: a process killed at any moment leaves
            // either the row that the next run takes over to fetch the package again, or the package without it.
            Transaction transaction(*connection_);
            {
                Query store = PrepareStatement(*connection_, Statement::StoreUpdate);
                store.BindInt(":complete", 100);
                // Bound in place: the package is not copied again on its way to the table.
                store.BindBlobView(":data", answer.Data().data(), answer.Data().size());
                store.BindText(":sygnatura", Modul->Sygnatura);
                store.Execute();
            }
            DeleteLock(*connection_, Modul->Sygnatura);
            transaction.Commit();
            stored_ = true;
            outcome_.Stored = true;
        } else {
            outcome_.Reason = "błędna suma CRC " + std::to_string(crc_) + " zamiast " + std::to_string(entry.CRC);
            SetComplete(kCompleteBadCrc);
            WriteProgress(0);
        }
        return;
    }

    if (received < contentLength) {
        const auto now = std::chrono::steady_clock::now();
        if (!lastProgressWrite_ || now - *lastProgressWrite_ >= timing_.ProgressInterval) {
            WriteProgress(received * 100 / contentLength);
            lastProgressWrite_ = now;
        }
    }
}

}  // namespace revanto
