#pragma once
// Release-history documents: the PDF that lists the changes of a product version, fetched from the update web
// service by the product's signature and stored in the installation's TEMP folder under a new name each time, for
// the shell to open. The updater never deletes these documents.

#include <ctime>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "env/work_texts.h"

namespace revanto {

class SettingsStore;

inline constexpr const char* kReleaseHistoryWaitText = "Trwa pobieranie dokumentu.";
inline constexpr const char* kReleaseHistoryFailedMessage = "Próba pobrania zakończona niepowodzeniem!";

// A release history that could not be fetched or stored; the message is the user's.
class ReleaseHistoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether a link target of the grid of available updates names a product: product signatures contain "%".
bool IsProductLink(std::string_view anchor);

// The document's file name: the local time as yyyymmddhhnnss, four lower-case letters, each "a" + (nextRandom()
// modulo 24), so "a" to "x", and ".pdf". Example: "20240305141502kqda.pdf".
std::string ReleaseHistoryFileName(const std::tm& localTime, const std::function<int()>& nextRandom);

// Fetches the release history of the product `productSygn` (sent unchanged) and writes it into
// installDir/TEMP/<ReleaseHistoryFileName(now)>, replacing a file of that name. The service is reached as the
// settings say (ServiceUrl, CaFile) with the access key of the settings (AccessKey). Returns the file written.
// Throws ReleaseHistoryError with kReleaseHistoryFailedMessage when the answer carries no result, with the
// service's ResultMSG when it refuses, and with kNoTempFolderMessage when the TEMP folder does not exist
// (it is not created; an empty installDir counts as no folder); ServiceError for a transport error or a SOAP
// fault; SettingsError for a setting of the wrong type; StreamError when the file cannot be written.
std::filesystem::path FetchReleaseHistory(const SettingsStore& settings, const std::string& productSygn,
                                          const std::filesystem::path& installDir,
                                          const std::function<int()>& nextRandom);

}  // namespace revanto
