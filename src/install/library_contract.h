#pragma once
// The updater's side of the update-library contract (include/revanto/update_library.h): loading a package's
// update library on the main thread, calling its `_DoAction`, and the services the library calls back.
//
// The installation driver keeps one LibraryHost for its run. The database structure update sets UpdateConnection
// around its database loop; both installation stages load libraries with LoadedUpdateLibrary (or the one-shot
// CallUpdateLibrary). Everything here runs on the primary worker, except the loading and unloading, which the
// Bridge runs on the main thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "env/kv_exception.h"
#include "platform/unique_fd.h"
#include "revanto/update_library.h"

namespace revanto {

class Bridge;
class Connection;
class LogSink;
class TModul;
struct PackageFolders;

inline constexpr const char* kUpdateLibraryFileName = "uaktualnienie.bpl";

// A failure of the lookup of `_DoAction` or of the call itself (an exception that left the library). The stages
// count it as a failed call and go on; every other exception of loading leaves the stage.
class ELibraryCallFailed : public EKvException {
public:
    using EKvException::EKvException;
};

class LibraryHost {
public:
    // `waitApp`: the run option WaitApp (no one can answer a question).
    LibraryHost(Bridge& bridge, LogSink& log, bool waitApp);
    ~LibraryHost();
    LibraryHost(const LibraryHost&) = delete;
    LibraryHost& operator=(const LibraryHost&) = delete;

    // The installation folder; the libraries receive it as their folder text, CopyFiles writes below it.
    std::filesystem::path InstallDir;
    // The unpack folder; package folders are UnpackFolder/<index in Modules>.
    std::filesystem::path UnpackFolder;
    // The package folders as unpacking left them open (the installation run sets it): libraries are loaded through
    // these descriptors, never by looking the folder up again. Null: each folder is opened by its path
    // (UnpackFolder/<index>, its last component not followed), for callers that made the folders themselves.
    const PackageFolders* Packages = nullptr;
    // The item whose library is loaded; null at all other times. The version services act on its Sygnatura.
    TModul* CurrentModul = nullptr;
    // The connection of the database being updated; null outside the database structure update. Every database
    // service runs on it; without it they fail.
    Connection* UpdateConnection = nullptr;

    // A look that must change no file (the pre-flight report): CopyFiles and InstallFiles write a log line and
    // return 0 without touching anything.
    bool FilesReadOnly = false;

    // Service code 80 (InstallFiles), filled in by the program update: returns 1 when the package's file list
    // was installed, 0 when not. Until it is set the service returns 0.
    std::function<int32_t(LibraryHost&)> InstallFiles;
    // Runs a function on the main thread and waits for it: the synchronise reference handed to the libraries.
    // It starts as the bridge's RunOnMainThread; while it is empty the function runs on the calling thread.
    std::function<void(const std::function<void()>&)> RunOnMainThread;

    // Runs one service (the codes of KvServiceCode) on the calling thread. `text` is the text argument (for codes
    // 30 and 100 the integer or object passed in its place), `object` the object argument, `value` the value
    // argument. Returns the service's result; throws std::runtime_error (DatabaseError for the driver's errors)
    // for the failures that carry a message, after writing their log line where the service names one. An
    // unknown code returns 0.
    intptr_t Service(int32_t code, const char* text, const void* object, int32_t value);

    // The references handed to `_DoAction`. The service entry catches every exception of Service, writes it to
    // the log unless the service already did, keeps its message for last_error and returns KV_SERVICE_ERROR: an
    // exception never crosses into the library.
    const KvService* ServiceReference() const { return &serviceReference_; }
    const KvSynchronize* SynchronizeReference() const { return &synchronizeReference_; }
    // The message of the last service call through ServiceReference that failed; empty after a success.
    const std::string& LastServiceError() const { return lastServiceError_; }

    // Destroys the queries the library has not given back (before its connection goes away).
    void FreeOpenQueries();
    size_t OpenQueryCount() const { return openQueries_.size(); }

    Bridge& GetBridge() { return bridge_; }
    LogSink& Log() { return log_; }
    bool WaitApp() const { return waitApp_; }

private:
    struct OpenQuery;

    intptr_t GetVersion();
    intptr_t SetVersion(int32_t version);
    intptr_t CopyFiles(std::string_view text, const KvStringList* names);
    intptr_t OpenQueryService(std::string_view sql);
    intptr_t FreeObject(const void* object);
    intptr_t ExecuteQuery(std::string_view sql);
    intptr_t ExecuteQueryFile(std::string_view fileName);
    intptr_t AskUser(std::string_view text, const char* caption, int32_t flags);
    intptr_t ExecuteScript(std::string_view fileName);
    Connection& RequireConnection();

    static intptr_t ServiceEntry(void* context, int32_t code, const char* text, const void* object,
                                 int32_t value) noexcept;
    static const char* LastErrorEntry(void* context) noexcept;
    static void SynchronizeEntry(void* context, KvMainThreadProc proc, void* data) noexcept;

    Bridge& bridge_;
    LogSink& log_;
    const bool waitApp_;
    KvService serviceReference_;
    KvSynchronize synchronizeReference_;
    std::string lastServiceError_;
    std::vector<std::unique_ptr<OpenQuery>> openQueries_;
};

// A package's update library, loaded for the time of this object: the way both installation stages call one.
//
//   LoadedUpdateLibrary library(host, modul, index);      // throws EKvException: leaves the stage
//   try { result = library.Call(action); }                // throws ELibraryCallFailed: a failed call
//   catch (const ELibraryCallFailed& e) { ... }
//
// The library file is opened relative to the package folder's descriptor without following a link, and loaded
// through that open descriptor (/proc/self/fd/N): nothing is looked up by path between the check and the load, a
// bare name would make the loader search the library path, and a relative name would match a library of another
// package still held under that same name.
class LoadedUpdateLibrary {
public:
    // Makes the package folder host.UnpackFolder/<index> the current directory (the previous one is restored on
    // destruction), sets host.CurrentModul to `modul` and loads its "uaktualnienie.bpl" through the bridge.
    // Throws EKvException "Nie można przejść do folderu: \"<folder>\"" when the folder cannot be made current, and
    // EKvException "Nie można załadować biblioteki uaktualnienia \"<ProductName>\"!" when it cannot be loaded; in
    // both cases CurrentModul is null again and nothing stays loaded.
    LoadedUpdateLibrary(LibraryHost& host, TModul& modul, int index);
    // Destroys the queries the library left open, unloads it through the bridge, sets CurrentModul to null and
    // returns to the previous current directory.
    ~LoadedUpdateLibrary();
    LoadedUpdateLibrary(const LoadedUpdateLibrary&) = delete;
    LoadedUpdateLibrary& operator=(const LoadedUpdateLibrary&) = delete;

    // Looks up `_DoAction` and calls it with `action`, the installation folder, the synchronise reference and the
    // service reference, or, with `ownPackageForm`, the updater's own call form: service reference null. Returns
    // the library's result. Throws ELibraryCallFailed "Biblioteka uaktualnienia \"<ProductName>\" nie zawiera
    // metody akcji!" when the export is missing, and ELibraryCallFailed with the exception's message when an
    // exception leaves the library (any C++ exception: the call is made inside catch (...), so nothing the library
    // throws goes further). Nothing else.
    int32_t Call(int32_t action, bool ownPackageForm = false);

private:
    LibraryHost& host_;
    TModul& modul_;
    UniqueFd previousDirectory_;
    UniqueFd library_;
    void* handle_ = nullptr;
};

// Loads the library of the package at `index`, calls `action` once and unloads it: the program update's call.
// Throws EKvException when the package folder cannot be made current or the library cannot be loaded (the stage
// ends), ELibraryCallFailed when the lookup or the call fails (the stage marks the module "BŁĄD" and goes on).
int32_t CallUpdateLibrary(LibraryHost& host, TModul& modul, int index, int32_t action, bool ownPackageForm = false);

// Splits an SQL script into the batches that ExecuteScript sends: a batch ends at a line that holds only "GO"
// (letter case and surrounding blanks aside; the line itself is dropped). Batches are sent as they stand: nothing
// else (";", comments, string literals) is looked at. Batches holding only blanks and "--" comment lines are left
// out. Lines may end in CR LF or LF.
std::vector<std::string> SplitScriptAtGo(std::string_view script);

}  // namespace revanto
