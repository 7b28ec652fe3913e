#pragma once
// Release-history documents: the PDF that lists the changes of a product version, fetched from the update web
// service by the product's signature and stored in the installation's TEMP folder under a new name each time, for
// the desktop's opener (OpenDocument, platform/shell_open.h; a document is never executed). Another user may be
// able to write to TEMP, so the name is drawn from the system's random source and the file is created new, never
// opened through a name that exists. The updater never deletes these documents.

#include <ctime>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "env/work_texts.h"
#include "platform/clock.h"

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

// A number from the system's random source (getrandom), uniform over 0..239, so that its remainder modulo 24 is
// uniform too. The letters of the document names come from it: another user cannot foresee them, as they could
// foresee those of a generator seeded with the time. Throws std::system_error when the source fails.
int SystemRandomNumber();

// Creates `file` as a new file, never opening anything that is already there (O_CREAT|O_EXCL|O_NOFOLLOW: a file, a
// symbolic link or anything else of that name makes it fail), with mode 0600 whatever the umask, and writes
// `bytes` into it. Returns false, having touched nothing, when the name exists; throws StreamError for any other
// failure (the new file is then removed).
bool CreateNewDocument(const std::filesystem::path& file, std::string_view bytes);

// How many names FetchReleaseHistory tries before it gives up on a TEMP folder where every name it drew exists.
inline constexpr int kReleaseHistoryNameTries = 16;

// Fetches the release history of the product `productSygn` (sent unchanged) and writes it into a new file
// installDir/TEMP/<ReleaseHistoryFileName(now)> (CreateNewDocument; a name that exists already, planted there or
// not, is never opened: new letters are drawn, up to kReleaseHistoryNameTries names). The service is reached as
// the settings say (ServiceUrl, CaFile) with the access key of the settings (AccessKey). Returns the file written.
// Throws ReleaseHistoryError with kReleaseHistoryFailedMessage when the answer carries no result, with the
// service's ResultMSG when it refuses, with kNoTempFolderMessage when the TEMP folder does not exist (it is not
// created; an empty installDir counts as no folder), and with a message naming the file when every name tried
// exists; ServiceError for a transport error or a SOAP fault; SettingsError for a setting of the wrong type;
// StreamError when the file cannot be written.
// The document's name takes the local time of `clock`.
std::filesystem::path FetchReleaseHistory(const SettingsStore& settings, const std::string& productSygn,
                                          const std::filesystem::path& installDir,
                                          const std::function<int()>& nextRandom = SystemRandomNumber,
                                          const WallClock& clock = SystemWallClock());

}  // namespace revanto
