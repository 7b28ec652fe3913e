/*
 * Fetches a product's release-history PDF from the update web service and stores it under a fresh
 * name in the installation's TEMP folder. FetchReleaseHistory queries the service, checks the
 * folder and decodes the Base64 payload once. It then loops: ReleaseHistoryFileName builds a
 * candidate from the clock and nextRandom, and CreateNewDocument either creates that file
 * exclusively or reports the name as taken, which moves the loop on to the next candidate.
 */
#include "catalogue/release_history.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "catalogue/base64.h"
#include "catalogue/web_service.h"
#include "platform/confined_files.h"
#include "platform/stream.h"

namespace revanto {

// Only the presence of a percent sign is tested; where it stands in the anchor does not matter.
bool IsProductLink(std::string_view anchor) {
    return anchor.find('%') != std::string_view::npos;
}

std::string ReleaseHistoryFileName(const std::tm& localTime, const std::function<int()>& nextRandom) {
    char stamp[32];
    // Fourteen digits and the terminator fit well within the buffer.
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &localTime);
    std::string name = stamp;
    for (int i = 0; i < 4; ++i) {
        // The generator's values are never negative; the modulo keeps the letters within "a".."x".
        name += static_cast<char>('a' + nextRandom() % 24);
    }
    return name + ".pdf";
}

int SystemRandomNumber() {
    for (;;) {
        unsigned char byte = 0;
        const ssize_t n = ::getrandom(&byte, 1, 0);
        // An interrupted call is retried rather than reported as a failure.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n != 1) {
            throw std::system_error(errno, std::system_category(), "getrandom");
        }
        // 240 is the largest multiple of 24 a byte holds; the rest are drawn again so no letter is favoured.
        if (byte < 240) {
            // Example: a byte of 250 is drawn again; a byte of 239 is returned, and 239 % 24 = 23
            // gives "x".
            return byte;
        }
    }
}

bool CreateNewDocument(const std::filesystem::path& file, std::string_view bytes) {
    // With O_EXCL the existence check and the creation are one step, so a name planted between
    // tries is never opened; EEXIST alone means "try another name".
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) {
            return false;
        }
        throw StreamError("Cannot open file \"" + file.string() + "\". " + std::strerror(errno));
    }
    // Every failure after the file exists goes through here, so no partly written document stays
    // behind; the error code is passed in because close and unlink may overwrite errno.
    auto fail = [&](int error) {
        ::close(fd);
        ::unlink(file.c_str());
        throw StreamError("Cannot write file \"" + file.string() + "\". " + std::strerror(error));
    };
    // The umask may only have narrowed the mode; the document is the owner's alone, exactly.
    if (::fchmod(fd, 0600) != 0) {
        fail(errno);
    }
    try {
        WriteAllBytes(fd, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), file);
    } catch (const ConfinedFileError& e) {
        fail(e.Code());
    }
    // A failed close may mean the data never reached the file, so it counts as a write failure and
    // the file is removed.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(file.c_str());
        throw StreamError("Cannot write file \"" + file.string() + "\". " + std::strerror(error));
    }
    return true;
}

std::filesystem::path FetchReleaseHistory(const SettingsStore& settings, const std::string& productSygn,
                                          const std::filesystem::path& installDir,
                                          const std::function<int()>& nextRandom, const WallClock& clock) {
    const ServiceIdentity identity = ReadServiceIdentity(settings);
    const std::unique_ptr<IwsBELMORA_public> proxy = GetServiceProxy(false, "", ReadServiceSettings(settings));
    if (!proxy) {
        throw ReleaseHistoryError(kReleaseHistoryFailedMessage);
    }
    const std::unique_ptr<TcpGetDocumentResult> result =
        proxy->getProductReleaseHistory(identity.AccessKey, productSygn);
    if (!result) {
        throw ReleaseHistoryError(kReleaseHistoryFailedMessage);
    }
    if (!result->Success) {
        throw ReleaseHistoryError(result->ResultMSG);
    }

    // Without a known installation folder there is no TEMP folder of the installation either (and none to guess).
    const std::filesystem::path temp = installDir.empty() ? std::filesystem::path() : installDir / "TEMP";
    std::error_code ec;
    // The error_code overload keeps a failing status query from throwing; such a folder counts as
    // absent.
    if (temp.empty() || !std::filesystem::is_directory(temp, ec)) {
        throw ReleaseHistoryError(kNoTempFolderMessage);
    }

    MemoryStream document;
    // Decoding happens before the name loop, so a retry only draws a new name and writes the same
    // bytes.
    DecodeBase64(result->PDF, document);
    const std::string_view bytes(reinterpret_cast<const char*>(document.Data().data()),
                                 static_cast<size_t>(document.Size()));
    std::filesystem::path file;
    for (int attempt = 0; attempt < kReleaseHistoryNameTries; ++attempt) {
        // The clock is read again on each attempt, so the timestamp may change between tries as
        // well as the letters.
        file = temp / ReleaseHistoryFileName(LocalTime(clock()), nextRandom);
        if (CreateNewDocument(file, bytes)) {
            return file;
        }
    }
    // `file` still holds the last name tried, which is the one the message names.
    throw ReleaseHistoryError("Nie można utworzyć pliku \"" + file.string() + "\": plik o tej nazwie już istnieje.");
}

}  // namespace revanto
