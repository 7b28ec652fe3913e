#include "app/install_updates.h"

#include "app/primary_thread.h"
#include "catalogue/catalogue.h"
#include "catalogue/web_service.h"

namespace revanto {

DownloadContext MakeDownloadContext(TPrimaryThread& worker, const TDownloadServer& download) {
    TInstallation& installation = worker.Installation();
    const ServiceSettings service = ReadServiceSettings(worker.Settings());
    const ServiceIdentity identity = ReadServiceIdentity(worker.Settings());
    DownloadSettings request;
    request.Server = download.Server;
    request.Action = download.Action;
    request.CustomerID = identity.CustomerID;
    request.HID = identity.HID;
    request.RunKey = identity.RunKey;
    request.Folder = worker.Options().Folder;
    request.Https.CaFile = service.CaFile;
    request.Https.ConnectTimeout = service.ConnectTimeout;
    request.Https.LowSpeedBytes = service.LowSpeedBytes;
    request.Https.LowSpeedTime = service.LowSpeedTime;
    return DownloadContext{
        .Modules = installation.Modules,
        .DefaultConnection = *installation.DefaultConnection,
        .Screen = worker.GetBridge(),
        .Log = worker.Log(),
        .Terminated = [&worker] { return worker.Terminated(); },
        .Sleep = [&worker](std::chrono::milliseconds duration) { worker.Sleep(duration); },
        .InternetOff = worker.Options().InternetOff,
        .Request = std::move(request),
        .Timing = {},
    };
}

void InstallUpdates(TPrimaryThread& worker, const TDownloadServer& download) {
    worker.SelfUpdateIndex = -1;
    DownloadContext downloads = MakeDownloadContext(worker, download);
    if (!DownloadAll(downloads)) {
        return;
    }
    // The stages after the downloads go on from here, each only when the one before succeeded: unpacking and the
    // version check, the database update (when DbUpdate is set), the program update, the end line, the self-update.
}

}  // namespace revanto
