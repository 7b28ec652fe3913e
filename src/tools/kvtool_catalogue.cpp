// kvtool catalogue: the update catalogue of this installation as the updater's catalogue stage obtains it (from the
// update web service, cached on the way, or with internet=off from the cache), its entries, and what the selection
// makes of them: which installed item gets which entry, and why the others get none.

#include <cstdio>
#include <ostream>
#include <string>

#include "app/wizard_bridge.h"
#include "app/wizard_model.h"
#include "app/main_thread_queue.h"
#include "app/run_options.h"
#include "catalogue/catalogue.h"
#include "env/installation.h"
#include "env/kv_exception.h"
#include "platform/log_sink.h"
#include "platform/settings_store.h"
#include "tools/kvtool.h"

namespace revanto::kvtool {

namespace {

// The stage's log lines, printed as they come.
class PrintingLog : public LogSink {
public:
    explicit PrintingLog(std::ostream& out) : out_(out) {}
    void WriteLog(std::string_view text) override { out_ << "log: " << text << "\n"; }

private:
    std::ostream& out_;
};

std::string VersionText(const TkvVersionNumber& v) {
    return std::to_string(v.Major) + "." + std::to_string(v.Minor) + "." + std::to_string(v.Release) + "." +
           std::to_string(v.Build);
}

std::string CrcText(uint32_t crc) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", crc);
    return text;
}

TRunOptions ParseOptions(const Args& args) {
    TRunOptions options;
    for (const std::string& arg : args) {
        if (arg == "internet=off") {
            options.InternetOff = true;
        } else if (arg == "force=true") {
            options.Force = true;
        } else if (arg.rfind("folder=", 0) == 0) {
            options.Folder = arg.substr(7);
        } else {
            throw UsageError("usage: kvtool catalogue [internet=off] [force=true] [folder=ID]");
        }
    }
    return options;
}

void PrintCatalogue(const SelectionTrace& trace, const TDownloadServer& download, const TModulList& items,
                    std::ostream& out) {
    out << "Download: server " << download.Server << ", action " << download.Action << "\n";
    out << "Entries: " << trace.Entries.size() << "\n";
    for (size_t i = 0; i < trace.Entries.size(); ++i) {
        const TUpdateCap& e = trace.Entries[i];
        out << "  " << i + 1 << ". " << e.Sygnatura << " " << VersionText(e.Version) << ", DB " << e.WersjaBazy
            << ", Lacznik " << e.WersjaLacznika << ", Size " << e.Size << ", CRC " << CrcText(e.CRC) << "\n";
    }
    out << "Selection:\n";
    for (size_t i = 0; i < items.size() && i < trace.Items.size(); ++i) {
        const TModul& item = *items[i];
        out << "  " << item.DisplayLine() << " [" << item.Sygnatura << "]: ";
        if (item.UpdateCap) {
            out << "gets " << VersionText(item.UpdateCap->Version) << " (Lacznik " << item.UpdateCap->WersjaLacznika
                << ")\n";
        } else {
            out << "nothing (" << SelectionOutcomeText(trace.Items[i]) << ")\n";
        }
    }
    if (!trace.MismatchLine.empty()) {
        out << "Connector rule: " << trace.MismatchLine << "\n";
    }
}

}  // namespace

int CatalogueCommand(const Args& args, Io& io) {
    const TRunOptions options = ParseOptions(args);
    // A settings file that cannot be read is reported with its own reason (file and line).
    const std::unique_ptr<SettingsStore> settings = OpenSettingsStore();
    TInstallation installation;
    struct CleanUp {
        TInstallation& installation;
        ~CleanUp() {
            DisconnectDefaultDatabase(installation.DefaultConnection);
            CloseDatabaseList(installation);
        }
    } cleanUp{installation};

    PrintingLog log(io.out);
    ReadInstallationSettings(*settings, installation, log);
    OpenDatabaseList(*settings, installation);
    FindInstalledProducts(*settings, installation, "/proc/self/exe");
    ConnectDefaultDatabase(installation.DefaultConnection, EncIniDatabaseList(*installation.DatabaseList),
                           installation.DefaultDatabase, installation.Environment(*settings), log);

    // The window routines that end the selection run here at once, on a window nobody sees.
    MainThreadQueue queue;
    WizardModel model(true, false);
    WizardBridge bridge(model, QueueRunner(queue), AnswerAffirmatively);
    TDownloadServer download;
    SelectionTrace trace;
    CatalogueContext context{.Installation = installation,
                             .Options = CatalogueOptionsOf(options),
                             .Settings = *settings,
                             .Log = log,
                             .Screen = bridge,
                             .Download = download,
                             .Trace = &trace};
    try {
        ObtainCatalogue(context);
    } catch (const EKvException& e) {
        if (e.Kind != TKUEType::kueNoUpdate) {
            throw;
        }
        PrintCatalogue(trace, download, installation.Modules, io.out);
        io.out << "Result: " << e.what() << "\n";
        return 0;
    }
    PrintCatalogue(trace, download, installation.Modules, io.out);
    int chosen = 0;
    for (const auto& item : installation.Modules) {
        chosen += item->UpdateCap ? 1 : 0;
    }
    io.out << "Result: " << chosen << (chosen == 1 ? " update" : " updates") << " to install\n";
    return 0;
}

}  // namespace revanto::kvtool
