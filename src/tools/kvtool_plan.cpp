// kvtool plan: the pre-flight report of an update, for the administrator who decides when the databases are
// upgraded. The catalogue and the selection as a run obtains them (the service's document is not cached), then
// what the run would do: per item the version now and after, per package its size, place, signature and files,
// per database the modules that would run their update, the version rows, the consent, the users logged on and the
// update lock, the space needed and free in InstallDir/TEMP, and whether the updater replaces itself. Nothing is
// changed (see app/update_plan.h). Plain text, or JSON with --json.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <ostream>
#include <string>
#include <vector>

#include "app/main_thread_queue.h"
#include "app/update_plan.h"
#include "app/wizard_bridge.h"
#include "app/wizard_model.h"
#include "catalogue/catalogue.h"
#include "catalogue/web_service.h"
#include "env/bridge.h"
#include "env/installation.h"
#include "env/kv_exception.h"
#include "platform/log_sink.h"
#include "platform/settings_store.h"
#include "platform/text.h"
#include "tools/kvtool.h"

namespace revanto::kvtool {

namespace {

constexpr const char* kUsage = "usage: kvtool plan [internet=off] [force=true] [folder=ID] [--download] [--json]";

// Catalogue options for ObtainCatalogue, plus whether packages missing locally are downloaded for
// the report (--download) and whether the report is printed as JSON.
struct PlanArguments {
    CatalogueOptions Catalogue;
    bool Download = false;
    bool Json = false;
};

// Each argument must match one form in kUsage exactly, so "internet=on" throws the usage error.
// Repeats are allowed, and a later folder= replaces an earlier one.
PlanArguments ParseArguments(const Args& args) {
    PlanArguments parsed;
    for (const std::string& arg : args) {
        if (arg == "internet=off") {
            parsed.Catalogue.InternetOff = true;
        } else if (arg == "force=true") {
            parsed.Catalogue.Force = true;
        } else if (arg.rfind("folder=", 0) == 0) {
            // The 7 skips "folder=", so "folder=" alone gives an empty folder.
            parsed.Catalogue.Folder = arg.substr(7);
        } else if (arg == "--download") {
            parsed.Download = true;
        } else if (arg == "--json") {
            parsed.Json = true;
        } else {
            throw UsageError(kUsage);
        }
    }
    // A report changes nothing: the catalogue from the service is not written to the cache.
    parsed.Catalogue.KeepCache = true;
    return parsed;
}

// The stages' log lines, kept for the end of the report.
class CollectingLog : public LogSink {
public:
    // Each write becomes one entry. The entries are printed in order at the end of either report
    // form.
    void WriteLog(std::string_view text) override { lines.emplace_back(text); }
    std::vector<std::string> lines;
};

// Builds the download request a run would use. Server and action come from the download server
// that ObtainCatalogue filled in, identity from the machine's service identity, and HTTPS options
// from the service settings. The folder is the folder= argument and may be empty.
DownloadSettings RequestSettings(const SettingsStore& settings, const TDownloadServer& server,
                                 const std::string& folder) {
    const ServiceSettings service = ReadServiceSettings(settings);
    const ServiceIdentity identity = ReadServiceIdentity(settings);
    DownloadSettings request;
    request.Server = server.Server;
    request.Action = server.Action;
    request.CustomerID = identity.CustomerID;
    request.HID = identity.HID;
    request.RunKey = identity.RunKey;
    request.Folder = folder;
    request.Https.CaFile = service.CaFile;
    request.Https.Proxy = service.Proxy;
    request.Https.ConnectTimeout = service.ConnectTimeout;
    request.Https.LowSpeedBytes = service.LowSpeedBytes;
    request.Https.LowSpeedTime = service.LowSpeedTime;
    return request;
}

std::string YesNo(bool value) {
    return value ? "yes" : "no";
}

// Prints the plain-text report in fixed sections: catalogue, proxies, items, self-update,
// packages, databases, space and log. result is the catalogue line that PlanCommand built.
void PrintText(const UpdatePlan& plan, const std::string& result, const std::vector<std::string>& log,
               std::ostream& out) {
    out << "Catalogue: " << result << "\n";
    out << "Proxy: service " << plan.ServiceProxy << ", downloads " << plan.DownloadProxy << "\n";
    out << "Items:\n";
    for (const PlanItem& item : plan.Items) {
        out << "  " << item.Line << " [" << item.Sygnatura << "]: ";
        // An empty VersionAfter means the item is not updated. The reason from the selection trace
        // follows in parentheses when there is one.
        if (item.VersionAfter.empty()) {
            out << item.VersionNow << ", stays" << (item.Reason.empty() ? "" : " (" + item.Reason + ")") << "\n";
        } else {
            out << item.VersionNow << " -> " << item.VersionAfter << "\n";
        }
    }
    out << "Updater replaces itself: " << YesNo(plan.SelfUpdate)
        << (plan.SelfUpdate ? " (only its package is installed in that run; no database is touched)" : "") << "\n";
    out << "Packages (PackageKeys " << (plan.PackagesVerified ? "set" : "not set: packages are not verified") << "):\n";
    for (const PlanPackage& p : plan.Packages) {
        out << "  " << p.Sygnatura << " \"" << p.ProductName << "\": " << p.Size
            << " bytes, in the package table: " << YesNo(p.InTable)
            << (p.Downloaded ? " (downloaded into memory for this report)" : "") << "\n";
        if (!p.Signature.empty()) {
            out << "    signature: " << p.Signature << "\n";
        }
        // A package with a Problem was not opened, so its entries and files are not printed. Its
        // size and signature lines above still are.
        if (!p.Problem.empty()) {
            out << "    not looked into: " << ShownName(p.Problem) << "\n";
            continue;
        }
        out << "    entries: " << p.EntryCount << ", " << p.UnpackedBytes << " bytes unpacked\n";
        if (!p.FilesProblem.empty()) {
            out << "    FILES: " << ShownName(p.FilesProblem) << "\n";
        }
        for (const PlanFile& f : p.Files) {
            out << "    FILES " << ShownName(f.Line) << " -> "
                << (f.Target.empty() ? std::string("-") : ShownName(f.Target)) << ": " << PlanFileActionText(f.What)
                << "\n";
        }
    }
    out << "Databases:\n";
    for (const PlanDatabase& db : plan.Databases) {
        out << "  [" << db.Name << "] " << db.Description;
        if (!db.Problem.empty()) {
            // A database that connected but cannot be read still has its details printed below.
            // One with no connection stops after this line.
            out << ": " << (db.Connected ? "cannot be read: " : "no connection: ") << db.Problem << "\n";
            if (!db.Connected) {
                continue;
            }
        } else {
            out << "\n";
        }
        out << "    version rows:";
        for (const PlanVersionRow& row : db.Versions) {
            out << " " << row.Sygnatura << "=" << row.Version;
        }
        out << (db.Versions.empty() ? " none\n" : "\n");
        out << "    administrator's consent: " << (db.ConsentWithheld ? "withheld" : "given") << "\n";
        out << "    users logged on: " << db.LoggedOn << "\n";
        out << "    update lock: " << (db.UpdateLockHeld ? "held" : "free") << "\n";
        for (const PlanModuleCheck& m : db.Modules) {
            out << "    " << m.Sygnatura << " \"" << m.ProductName << "\": " << PlanAnswerText(m.What)
                << (m.Detail.empty() ? "" : " (" + ShownName(m.Detail) + ")") << "\n";
        }
    }
    out << "Space in " << plan.TempFolder << ": unpacking needs " << plan.UnpackBytes << " bytes";
    // Packages not looked into have no unpacked size, so UnpackBytes leaves them out. Their count
    // is printed so the reader knows the total is short.
    if (plan.NotCounted > 0) {
        out << " (and " << plan.NotCounted << " package(s) not looked into)";
    }
    out << ", free " << plan.TempFree << " bytes; the package table grows by " << plan.PackageTableBytes << " bytes\n";
    out << "Log:\n";
    for (const std::string& line : log) {
        out << "  " << line << "\n";
    }
    out << "Nothing was changed.\n";
}

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

// Builds the same report as PrintText as one JSON object. An empty VersionAfter or Target becomes
// JSON null rather than "". Sizes are cast to qint64, a type QJsonValue takes directly. Unlike the
// text, packages with a Problem still carry their entry fields, and the trusted flag appears only
// here.
QJsonObject JsonOf(const UpdatePlan& plan, const std::string& result, const std::vector<std::string>& log) {
    QJsonArray items;
    for (const PlanItem& item : plan.Items) {
        items.append(QJsonObject{{"line", Q(item.Line)},
                                 {"sygnatura", Q(item.Sygnatura)},
                                 {"versionNow", Q(item.VersionNow)},
                                 {"versionAfter", item.VersionAfter.empty() ? QJsonValue() : Q(item.VersionAfter)},
                                 {"reason", Q(item.Reason)}});
    }
    QJsonArray packages;
    for (const PlanPackage& p : plan.Packages) {
        QJsonArray files;
        for (const PlanFile& f : p.Files) {
            files.append(QJsonObject{{"line", Q(f.Line)},
                                     {"target", f.Target.empty() ? QJsonValue() : Q(f.Target)},
                                     {"action", PlanFileActionText(f.What)}});
        }
        packages.append(QJsonObject{{"sygnatura", Q(p.Sygnatura)},
                                    {"productName", Q(p.ProductName)},
                                    {"size", static_cast<qint64>(p.Size)},
                                    {"inPackageTable", p.InTable},
                                    {"downloaded", p.Downloaded},
                                    {"signature", Q(p.Signature)},
                                    {"trusted", p.Trusted},
                                    {"problem", Q(p.Problem)},
                                    {"entries", p.EntryCount},
                                    {"unpackedBytes", static_cast<qint64>(p.UnpackedBytes)},
                                    {"filesProblem", Q(p.FilesProblem)},
                                    {"files", files}});
    }
    QJsonArray databases;
    for (const PlanDatabase& db : plan.Databases) {
        QJsonArray versions;
        for (const PlanVersionRow& row : db.Versions) {
            versions.append(QJsonObject{{"sygn", Q(row.Sygnatura)}, {"wersja", static_cast<qint64>(row.Version)}});
        }
        QJsonArray modules;
        for (const PlanModuleCheck& m : db.Modules) {
            modules.append(QJsonObject{{"sygnatura", Q(m.Sygnatura)},
                                       {"productName", Q(m.ProductName)},
                                       {"answer", PlanAnswerText(m.What)},
                                       {"detail", Q(m.Detail)}});
        }
        databases.append(QJsonObject{{"name", Q(db.Name)},
                                     {"description", Q(db.Description)},
                                     {"connected", db.Connected},
                                     {"problem", Q(db.Problem)},
                                     {"versions", versions},
                                     {"consentWithheld", db.ConsentWithheld},
                                     {"usersLoggedOn", static_cast<qint64>(db.LoggedOn)},
                                     {"updateLockHeld", db.UpdateLockHeld},
                                     {"modules", modules}});
    }
    QJsonArray logLines;
    for (const std::string& line : log) {
        logLines.append(Q(line));
    }
    return QJsonObject{
        {"catalogue", Q(result)},
        {"proxy", QJsonObject{{"service", Q(plan.ServiceProxy)}, {"downloads", Q(plan.DownloadProxy)}}},
        {"items", items},
        {"selfUpdate", plan.SelfUpdate},
        {"packagesVerified", plan.PackagesVerified},
        {"packages", packages},
        {"databases", databases},
        {"space", QJsonObject{{"folder", Q(plan.TempFolder)},
                              {"unpackBytes", static_cast<qint64>(plan.UnpackBytes)},
                              {"notCounted", plan.NotCounted},
                              {"free", static_cast<qint64>(plan.TempFree)},
                              {"packageTableBytes", static_cast<qint64>(plan.PackageTableBytes)}}},
        {"log", logLines},
    };
}

}  // namespace

// Reads the installation as a run does, obtains the catalogue and selection, then builds the
// UpdatePlan and prints it. ConnectDefaultDatabase must come after OpenDatabaseList, since it
// dereferences installation.DatabaseList. The selection trace must be filled by ObtainCatalogue
// before its outcomes become the plan's reasons.
int PlanCommand(const Args& args, Io& io) {
    const PlanArguments arguments = ParseArguments(args);
    const std::unique_ptr<SettingsStore> settings = OpenSettingsStore();
    TInstallation installation;
    // Disconnects the default database and closes the database list however the command leaves,
    // including by exception. It is declared after installation, so it is destroyed before it.
    struct CleanUp {
        TInstallation& installation;
        ~CleanUp() {
            DisconnectDefaultDatabase(installation.DefaultConnection);
            CloseDatabaseList(installation);
        }
    } cleanUp{installation};

    CollectingLog log;
    ReadInstallationSettings(*settings, installation, log);
    OpenDatabaseList(*settings, installation);
    // The path of this running program, read through /proc.
    FindInstalledProducts(*settings, installation, "/proc/self/exe");
    ConnectDefaultDatabase(installation.DefaultConnection, EncIniDatabaseList(*installation.DatabaseList),
                           installation.DefaultDatabase, installation.Environment(*settings), log);

    // The window routines of the selection and the libraries' loading run here at once, on a window nobody sees;
    // a library's question is answered No, the answer that lets nothing go ahead.
    MainThreadQueue queue;
    WizardModel model(true, false);
    // No one is there to answer message boxes. A box whose low four flag bits equal the Yes/No set
    // gets No, and any other box gets Cancel.
    WizardBridge bridge(model, QueueRunner(queue), [](const std::string&, const std::string&, int flags) {
        return (flags & 0xF) == mb::kYesNo ? mb::kIdNo : mb::kIdCancel;
    });
    TDownloadServer download;
    SelectionTrace trace;
    // Trace collects the selection's per-item outcomes, which become the plan's reasons below.
    CatalogueContext catalogue{.Installation = installation,
                               .Options = arguments.Catalogue,
                               .Settings = *settings,
                               .Log = log,
                               .Screen = bridge,
                               .Download = download,
                               .Trace = &trace};
    // result becomes the Catalogue line of the report. A kueNoUpdate exception is not an error
    // here: its message is appended, giving for example "from the service, " followed by the
    // message. Any other failure propagates and ends the command.
    std::string result = arguments.Catalogue.InternetOff ? "from the cache" : "from the service";
    try {
        ObtainCatalogue(catalogue);
    } catch (const EKvException& e) {
        if (e.Kind != TKUEType::kueNoUpdate) {
            throw;
        }
        result += ", " + std::string(e.what());
    }
    PlanContext context{.Installation = installation,
                        .Settings = *settings,
                        .Reasons = {},
                        .Request = RequestSettings(*settings, download, arguments.Catalogue.Folder),
                        .DownloadMissing = arguments.Download,
                        .Screen = bridge,
                        .Log = log};
    // Reasons are appended in the trace's order, one text per outcome.
    for (const SelectionOutcome outcome : trace.Items) {
        context.Reasons.emplace_back(SelectionOutcomeText(outcome));
    }
    // MakeUpdatePlan only reports (see the header named in this file's comment), so printing
    // follows directly. The CleanUp destructor then disconnects.
    const UpdatePlan plan = MakeUpdatePlan(context);
    if (arguments.Json) {
        io.out << QJsonDocument(JsonOf(plan, result, log.lines)).toJson(QJsonDocument::Indented).toStdString();
    } else {
        PrintText(plan, result, log.lines, io.out);
    }
    return 0;
}

}  // namespace revanto::kvtool
