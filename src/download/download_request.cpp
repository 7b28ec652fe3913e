#include "download/download_request.h"

#include <algorithm>
#include <exception>
#include <string_view>

#include "env/installation.h"
#include "env/version_info.h"
#include "platform/base64_encode.h"
#include "platform/codepage.h"
#include "platform/stream.h"

namespace revanto {

namespace {

// The largest announced length reserved at once: a package arrives into one block of memory without being moved
// as it grows, but an absurd Content-Length must not take the memory before any byte has come.
constexpr int64_t kMaxReserve = int64_t{1} << 30;
// The largest block read at once.
constexpr int64_t kBlock = 32768;

bool ChangesForm(unsigned char c) {
    return c <= 0x20 || c >= 0x7F || c == '&' || c == '=' || c == '+' || c == '%';
}

// "https://" + host + path; a path without its leading "/" gets one, as the object of a request always has it.
std::string RequestUrl(const std::string& server, const std::string& action) {
    return "https://" + server + (action.starts_with('/') ? "" : "/") + action;
}

}  // namespace

std::string ExceptionText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Wystąpił nieznany błąd";
    }
}

std::string EncodeSygnatura(std::string_view sygnatura) {
    const std::string base64 = EncodeBase64(Utf8ToCp1250(sygnatura));
    std::string encoded;
    encoded.reserve(base64.size() + 8);
    for (char c : base64) {
        if (c == '+') {
            encoded += "%2B";
        } else {
            encoded += c;
        }
    }
    return encoded;
}

std::string FormValue(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string value;
    for (char c : Utf8ToCp1250(text)) {
        const auto byte = static_cast<unsigned char>(c);
        if (ChangesForm(byte)) {
            value += '%';
            value += kHex[byte >> 4];
            value += kHex[byte & 0x0F];
        } else {
            value += c;
        }
    }
    return value;
}

std::string BuildRequestBody(const TModul& item, const DownloadSettings& settings) {
    const TUpdateCap& entry = *item.UpdateCap;
    std::string body = "Action=kv_GetUpdateFile&App=Korvena.exe";
    body += "&Nip=" + FormValue(settings.CustomerID);
    body += "&HID=" + FormValue(settings.HID);
    body += "&v_Major=" + std::to_string(entry.Version.Major);
    body += "&v_Minor=" + std::to_string(entry.Version.Minor);
    body += "&v_Release=" + std::to_string(entry.Version.Release);
    body += "&v_Build=" + std::to_string(entry.Version.Build);
    body += "&v_Lacznik=" + std::to_string(entry.WersjaLacznika);
    body += "&v_DB=" + std::to_string(entry.WersjaBazy);
    body += "&Sygn=" + EncodeSygnatura(item.Sygnatura);
    body += "&RunKey=" + FormValue(settings.RunKey);
    body += "&Folder=" + FormValue(settings.Folder);
    return body;
}

std::string OwnUserAgent() {
    TkvFileVersionInfo own;
    if (!own.GetInfo({})) {
        return {};
    }
    return own.CompanyName + " [" + own.ProductName + " " + own.FileVersionString() + "]";
}

bool PostRequest(MemoryStream& answer, const std::string& server, const TProgressEvent& onProgress,
                 const std::string& body, const std::string& action, const TAbortQuery& isAborted,
                 const HttpsOptions& options, TransferFailure* failure) {
    answer.Clear();
    const std::string userAgent = OwnUserAgent();
    if (userAgent.empty()) {
        return false;
    }
    const auto aborted = [&isAborted] { return isAborted && isAborted(); };
    if (aborted()) {
        return false;
    }

    HttpsRequest request;
    request.Method = "POST";
    request.Url = RequestUrl(server, action);
    request.Headers = {"Accept: */*", "Content-Type: application/x-www-form-urlencoded"};
    request.Body = body;
    HttpsOptions https = options;
    https.UserAgent = Utf8ToCp1250(userAgent);
    https.BlockSize = kBlock;
    // The bound is kept here rather than by the transport, so that onProgress sees the answer pass it.
    const int64_t maxSize = options.MaxBodySize;
    https.MaxBodySize = -1;

    // The callbacks' own errors are kept here and rethrown after the transfer has been closed, so that whatever
    // leaves HttpsTransfer by itself is a transport failure.
    std::exception_ptr callbackError;
    std::string contentType;
    int64_t contentLength = -1;
    bool go = true;
    bool answered = false;
    bool overLimit = false;  // the answer announced or brought more than maxSize bytes
    const auto progress = [&]() -> bool {
        if (onProgress) {
            try {
                onProgress(contentType, answer, go, contentLength);
            } catch (...) {
                callbackError = std::current_exception();
                return false;
            }
        }
        return go;
    };

    HttpsHandlers handlers;
    handlers.IsAborted = aborted;
    handlers.OnHead = [&](const HttpsHead& head) {
        answered = true;
        contentType = head.ContentType;
        contentLength = head.ContentLength;
        go = true;
        if (!progress()) {
            return false;
        }
        if (maxSize >= 0 && contentLength > maxSize) {
            overLimit = true;  // not a byte of it is read
            return false;
        }
        if (contentLength > 0 && contentLength <= kMaxReserve) {
            answer.Reserve(contentLength);
        }
        return true;
    };
    // The answer is read in blocks of kBlock bytes, as a read of that size returns them: the pieces the transport
    // delivers are appended as they come (no copy besides the stream) and OnProgress follows each whole block.
    int64_t pending = 0;  // bytes of the block being filled
    handlers.OnBody = [&](const char* data, size_t size) {
        // Past the limit: the stream takes the first byte beyond it, onProgress sees that at once, and the reading
        // stops there whatever the callback says.
        if (maxSize >= 0 && static_cast<uint64_t>(size) > static_cast<uint64_t>(maxSize - answer.Size())) {
            size = static_cast<size_t>(maxSize - answer.Size()) + 1;
            overLimit = true;
        }
        while (size > 0) {
            if (pending == kBlock) {
                pending = 0;  // a block held back at the limit: more is coming, so its call merges into the next
            }
            const size_t take = std::min(size, static_cast<size_t>(kBlock - pending));
            try {
                answer.WriteBuffer(data, static_cast<int64_t>(take));
            } catch (...) {
                callbackError = std::current_exception();  // no memory for the package: an error, not a transport fault
                return false;
            }
            data += take;
            size -= take;
            pending += static_cast<int64_t>(take);
            if (pending == kBlock) {
                if (answer.Size() == maxSize) {
                    // Exactly at the limit: whether that is the whole answer, the end of the transfer or the next
                    // byte tells, so the block's call waits for it (an answer too long is never shown whole).
                    continue;
                }
                pending = 0;
                if (!progress() || (size > 0 && aborted())) {
                    return false;
                }
            }
        }
        if (overLimit) {
            if (pending > 0 && !aborted()) {
                pending = 0;
                progress();
            }
            return false;
        }
        return true;
    };

    try {
        HttpsTransfer(request, https, handlers);
    } catch (...) {
        if (callbackError) {
            std::rethrow_exception(callbackError);
        }
        if (failure != nullptr && !aborted()) {
            failure->Reason = ExceptionText(std::current_exception());
            failure->BeforeAnswer = !answered;
        }
        if (!answered) {
            return false;  // no answer at all: no callback, nothing received
        }
        answer.Clear();  // broken in the middle: part of an answer is not an answer
    }
    if (callbackError) {
        std::rethrow_exception(callbackError);
    }
    if (answered && pending > 0 && answer.Size() > 0 && go && !aborted()) {
        progress();  // the last, shorter block
        if (callbackError) {
            std::rethrow_exception(callbackError);
        }
    }
    if (answered && !aborted()) {
        progress();
        if (callbackError) {
            std::rethrow_exception(callbackError);
        }
    }
    return answer.Size() > 0;
}

}  // namespace revanto
