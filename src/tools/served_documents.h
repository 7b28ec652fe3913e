#pragma once
// The documents the local update server serves, built from its description: the catalogue and the release
// history's PDF.

#include <string>

#include "tools/server_description.h"

namespace revanto {

// The catalogue's CRC text of a product as the description asks for it: the computed CRC unsigned, as a signed
// number ("signed"), or the number given.
std::string CrcText(const ServedProduct& product);

// The catalogue document built from the description: root "AppUpdateCaps" APP="Korvena.exe", "Download" with
// "Server" and "Action", and "UpdateCaps" with one "UpdateCap" per product (Sygnatura, Major, Minor, Release,
// Build, DB, Lacznik, Size, CRC).
std::string BuildCatalogueDocument(const ServerDescription& description, const std::string& downloadServer);

// A small valid one-page PDF document whose page shows the title (non-ASCII characters as "?").
std::string MakeReleaseHistoryPdf(const std::string& title);

}  // namespace revanto
