#pragma once
// InstallUpdates: the installation driver, the stage that the pass runs with the default database connected once
// the user has chosen to install. It fetches the packages first; the stages after the downloads follow it here.

#include "download/download_all.h"

namespace revanto {

class TPrimaryThread;
struct TDownloadServer;

// The download stage's context for the worker's pass: its items, default connection, bridge, log, terminate
// flag and run options, the download server named by the catalogue, and the installation's identity and
// connection settings (CustomerID, HID, RunKey, CaFile and the time-outs of the update service settings).
// Throws SettingsError when a setting has a wrong type.
DownloadContext MakeDownloadContext(TPrimaryThread& worker, const TDownloadServer& download);

// Sets SelfUpdateIndex to -1, then runs the installation stages, each only when the one before succeeded:
// DownloadAll first. Throws what the stages throw (EKvException for their faults).
void InstallUpdates(TPrimaryThread& worker, const TDownloadServer& download);

}  // namespace revanto
