#include "catalogue/release_history.h"

#include <memory>
#include <system_error>

#include "catalogue/base64.h"
#include "catalogue/web_service.h"
#include "platform/stream.h"

namespace revanto {

bool IsProductLink(std::string_view anchor) {
    return anchor.find('%') != std::string_view::npos;
}

std::string ReleaseHistoryFileName(const std::tm& localTime, const std::function<int()>& nextRandom) {
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &localTime);
    std::string name = stamp;
    for (int i = 0; i < 4; ++i) {
        // The generator's values are never negative; the modulo keeps the letters within "a".."x".
        name += static_cast<char>('a' + nextRandom() % 24);
    }
    return name + ".pdf";
}

std::filesystem::path FetchReleaseHistory(const SettingsStore& settings, const std::string& productSygn,
                                          const std::filesystem::path& installDir,
                                          const std::function<int()>& nextRandom) {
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
    if (temp.empty() || !std::filesystem::is_directory(temp, ec)) {
        throw ReleaseHistoryError(kNoTempFolderMessage);
    }

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    const std::filesystem::path file = temp / ReleaseHistoryFileName(local, nextRandom);
    FileStream out(file, FileStream::Mode::Create);
    MemoryStream document;
    DecodeBase64(result->PDF, document);
    out.WriteBuffer(document.Data().data(), document.Size());
    return file;
}

}  // namespace revanto
