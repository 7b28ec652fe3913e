#include "platform/https_client.h"
#include "platform/proxy_config.h"
#include "platform/text.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace revanto {

namespace {

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, SlistDeleter>;

struct X509Deleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

void InitialiseCurlOnce() {
    // curl_global_init is not safe to race with other threads' first requests; do it once, before any handle.
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw HttpsError("Nie można zainicjować biblioteki libcurl");
        }
    });
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(text[i]) != lower(prefix[i])) {
            return false;
        }
    }
    return true;
}

// Every certificate of a PEM file. The file is read before the connection so that a missing or empty CA file is
// reported as such, not as an unknown issuer.
std::vector<X509Ptr> LoadCertificates(const std::string& path) {
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        throw HttpsError("Nie można odczytać pliku certyfikatów CA: " + path);
    }
    std::vector<X509Ptr> certificates;
    while (X509* cert = PEM_read_X509(file.get(), nullptr, nullptr, nullptr)) {
        certificates.emplace_back(cert);
    }
    ERR_clear_error();  // the end of the file leaves a "no start line" error behind
    if (certificates.empty()) {
        throw HttpsError("Plik certyfikatów CA nie zawiera żadnego certyfikatu: " + path);
    }
    return certificates;
}

// Adds the extra CA certificates to the connection's store; libcurl adds the system bundle to the same store, so
// both are trusted. (CURLOPT_CAINFO would replace the system bundle instead.)
CURLcode AddExtraCertificates(CURL*, void* sslContext, void* userData) {
    auto* certificates = static_cast<const std::vector<X509Ptr>*>(userData);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    if (store == nullptr) {
        return CURLE_SSL_CACERT_BADFILE;
    }
    for (const X509Ptr& cert : *certificates) {
        // A certificate already in the store is not an error.
        X509_STORE_add_cert(store, cert.get());
    }
    ERR_clear_error();
    return CURLE_OK;
}

// State of one transfer, shared with the libcurl callbacks.
struct Transfer {
    const HttpsOptions* options = nullptr;
    const HttpsHandlers* handlers = nullptr;
    HttpsHead head;
    int64_t received = 0;  // bytes of the body handed on so far
    bool headDone = false;
    bool stopped = false;
    bool aborted = false;
    std::exception_ptr error;

    // Runs a callback of the caller; an exception is kept for the caller and stops the transfer.
    template <typename F>
    bool Guarded(F&& f) {
        try {
            return f();
        } catch (...) {
            error = std::current_exception();
            return false;
        }
    }

    // True when the caller wants the transfer to stop (or its check threw).
    bool CheckAborted() {
        if (!handlers->IsAborted) {
            return false;
        }
        try {
            aborted = handlers->IsAborted();
            return aborted;
        } catch (...) {
            error = std::current_exception();
            return true;
        }
    }

    // One header line, the status line or the blank line that ends the headers. Returns false to stop.
    bool OnHeaderLine(std::string_view line) {
        if (headDone) {
            return true;  // trailers of a chunked body
        }
        if (line.starts_with("HTTP/")) {
            // A new status line: an interim answer (100 Continue) starts over.
            head = HttpsHead{};
            const size_t blank = line.find(' ');
            if (blank != std::string_view::npos) {
                head.Status = std::strtol(std::string(line.substr(blank + 1, 3)).c_str(), nullptr, 10);
            }
            return true;
        }
        const std::string_view trimmed = Trim(line);
        if (trimmed.empty()) {
            if (head.Status >= 100 && head.Status < 200) {
                return true;
            }
            headDone = true;
            if (CheckAborted()) {
                return false;
            }
            if (handlers->OnHead && !Guarded([&] { return handlers->OnHead(head); })) {
                stopped = !error;
                return false;
            }
            // Refused before a byte of the body is read: an answer that says it is too long is not waited for.
            if (options->MaxBodySize >= 0 && head.ContentLength > options->MaxBodySize) {
                error = std::make_exception_ptr(HttpsTooLarge(options->MaxBodySize, head.ContentLength));
                return false;
            }
            return true;
        }
        const size_t colon = trimmed.find(':');
        if (colon == std::string_view::npos) {
            return true;
        }
        std::string name(Trim(trimmed.substr(0, colon)));
        std::string value(Trim(trimmed.substr(colon + 1)));
        if (StartsWithNoCase(name, "content-type") && name.size() == 12) {
            head.ContentType = value;
        } else if (StartsWithNoCase(name, "content-length") && name.size() == 14) {
            char* end = nullptr;
            const long long length = std::strtoll(value.c_str(), &end, 10);
            head.ContentLength = (!value.empty() && *end == '\0' && length >= 0) ? length : -1;
        }
        head.Headers.emplace_back(std::move(name), std::move(value));
        return true;
    }

    bool OnData(const char* data, size_t size) {
        // A body longer than the limit is handed on up to the limit, and the transfer ends there.
        bool tooLarge = false;
        if (options->MaxBodySize >= 0 &&
            static_cast<uint64_t>(size) > static_cast<uint64_t>(options->MaxBodySize - received)) {
            size = static_cast<size_t>(options->MaxBodySize - received);
            tooLarge = true;
        }
        const size_t block = options->BlockSize == 0 ? size : options->BlockSize;
        for (size_t offset = 0; offset < size; offset += block) {
            if (CheckAborted()) {
                return false;
            }
            const size_t n = std::min(block, size - offset);
            received += static_cast<int64_t>(n);
            if (handlers->OnBody && !Guarded([&] { return handlers->OnBody(data + offset, n); })) {
                stopped = !error;
                return false;
            }
        }
        if (tooLarge) {
            error = std::make_exception_ptr(HttpsTooLarge(options->MaxBodySize, -1));
            return false;
        }
        return true;
    }
};

size_t HeaderCallback(char* buffer, size_t size, size_t count, void* userData) {
    auto* transfer = static_cast<Transfer*>(userData);
    const size_t bytes = size * count;
    return transfer->OnHeaderLine(std::string_view(buffer, bytes)) ? bytes : 0;
}

size_t WriteCallback(char* buffer, size_t size, size_t count, void* userData) {
    auto* transfer = static_cast<Transfer*>(userData);
    const size_t bytes = size * count;
    return transfer->OnData(buffer, bytes) ? bytes : 0;
}

int ProgressCallback(void* userData, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(userData);
    return transfer->CheckAborted() ? 1 : 0;
}

// The capacity to give a growing body of `needed` bytes under a limit: the limit halved as often as it stays at least
// `needed` (and at least 64 KiB). Each step at least doubles, and when the body moves to a larger block the old and
// the new one together hold no more than the new capacity, so the body never takes more memory than the limit,
// not even while it grows. (A plain doubling could end at up to twice the limit while it copies.)
size_t BodyCapacity(size_t needed, size_t limit) {
    size_t capacity = std::max(limit, needed);
    while (capacity / 2 >= needed && capacity / 2 >= 65536) {
        capacity /= 2;
    }
    return capacity;
}

template <typename T>
void SetOption(CURL* handle, CURLoption option, T value) {
    const CURLcode rc = curl_easy_setopt(handle, option, value);
    if (rc != CURLE_OK) {
        throw HttpsError(std::string("libcurl: ") + curl_easy_strerror(rc));
    }
}

}  // namespace

HttpsTooLarge::HttpsTooLarge(int64_t limit, int64_t announced)
    : HttpsError(announced >= 0 ? "Odpowiedź serwera zapowiada " + std::to_string(announced) +
                                      " B, więcej niż dopuszczalny rozmiar " + std::to_string(limit) + " B"
                                : "Odpowiedź serwera przekroczyła dopuszczalny rozmiar " + std::to_string(limit) +
                                      " B i została przerwana"),
      limit_(limit),
      announced_(announced) {}

HttpsOutcome HttpsTransfer(const HttpsRequest& request, const HttpsOptions& options, const HttpsHandlers& handlers) {
    if (!StartsWithNoCase(request.Url, "https://")) {
        throw std::invalid_argument("Adres nie jest adresem https: " + request.Url);
    }
    InitialiseCurlOnce();

    std::vector<X509Ptr> extraCertificates;
    if (!options.CaFile.empty()) {
        extraCertificates = LoadCertificates(options.CaFile);
    }

    CurlHandle handle(curl_easy_init());
    if (!handle) {
        throw HttpsError("Nie można utworzyć połączenia libcurl");
    }
    CURL* h = handle.get();
    Transfer transfer;
    transfer.options = &options;
    transfer.handlers = &handlers;
    char errorText[CURL_ERROR_SIZE] = {};

    SetOption(h, CURLOPT_URL, request.Url.c_str());
    SetOption(h, CURLOPT_PROTOCOLS_STR, "https");
    SetOption(h, CURLOPT_FOLLOWLOCATION, 0L);
    SetOption(h, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM, safe in threads
    SetOption(h, CURLOPT_ERRORBUFFER, errorText);
    SetOption(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Certificates: chain, dates and host name, always.
    SetOption(h, CURLOPT_SSL_VERIFYPEER, 1L);
    SetOption(h, CURLOPT_SSL_VERIFYHOST, 2L);
    SetOption(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!options.SystemCaFile.empty()) {
        SetOption(h, CURLOPT_CAINFO, options.SystemCaFile.c_str());
        SetOption(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    if (!extraCertificates.empty()) {
        // libcurl calls this before it loads the system bundle into the same store, which adds to what is there.
        // The store is changed per connection, so it must not come from libcurl's shared cache.
        SetOption(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        SetOption(h, CURLOPT_SSL_CTX_FUNCTION, &AddExtraCertificates);
        SetOption(h, CURLOPT_SSL_CTX_DATA, static_cast<void*>(&extraCertificates));
    }
    // The proxy chosen here (libproxy has applied no_proxy already); libcurl's own reading of the environment is
    // switched off by naming it, or "" for none, and by an empty exception list.
    ProxyChoice proxy;
    try {
        proxy = ChooseProxy(request.Url, options.Proxy);
    } catch (const ProxyError& e) {
        throw HttpsError(e.what());
    }
    SetOption(h, CURLOPT_PROXY, proxy.Url.c_str());
    SetOption(h, CURLOPT_NOPROXY, "");
    // Credentials of the URL with the method the proxy asks for (Basic, Digest, NTLM...).
    SetOption(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
    // The proxy's answer to CONNECT is not the server's answer.
    SetOption(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // A dead server: no connection (TLS handshake included) within the time-out, or a transfer that stalls.
    SetOption(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.ConnectTimeout.count()));
    SetOption(h, CURLOPT_LOW_SPEED_LIMIT, options.LowSpeedBytes);
    SetOption(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.LowSpeedTime.count()));
    if (options.BlockSize != 0) {
        SetOption(h, CURLOPT_BUFFERSIZE, static_cast<long>(std::max<size_t>(options.BlockSize, 1024)));
    }
    if (!options.UserAgent.empty()) {
        SetOption(h, CURLOPT_USERAGENT, options.UserAgent.c_str());
    }

    CurlList headers;
    const auto addHeader = [&headers](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown == nullptr) {
            throw std::bad_alloc();
        }
        headers.release();
        headers.reset(grown);
    };
    for (const std::string& line : request.Headers) {
        addHeader(line);
    }
    if (request.Method == "POST") {
        addHeader("Expect:");  // the body goes at once, without waiting for "100 Continue"
        SetOption(h, CURLOPT_POST, 1L);
        SetOption(h, CURLOPT_POSTFIELDS, request.Body.data());
        SetOption(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
    } else if (request.Method == "GET") {
        SetOption(h, CURLOPT_HTTPGET, 1L);
    } else {
        throw std::invalid_argument("Nieobsługiwana metoda HTTP: " + request.Method);
    }
    SetOption(h, CURLOPT_HTTPHEADER, headers.get());

    SetOption(h, CURLOPT_HEADERFUNCTION, &HeaderCallback);
    SetOption(h, CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
    SetOption(h, CURLOPT_WRITEFUNCTION, &WriteCallback);
    SetOption(h, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    if (handlers.IsAborted) {
        SetOption(h, CURLOPT_NOPROGRESS, 0L);
        SetOption(h, CURLOPT_XFERINFOFUNCTION, &ProgressCallback);
        SetOption(h, CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
    }

    const CURLcode rc = curl_easy_perform(h);
    handle.reset();
    if (transfer.error) {
        std::rethrow_exception(transfer.error);
    }
    if (transfer.aborted) {
        return HttpsOutcome::Aborted;
    }
    if (transfer.stopped) {
        return HttpsOutcome::Stopped;
    }
    if (rc != CURLE_OK) {
        throw HttpsError(errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(rc)));
    }
    return HttpsOutcome::Complete;
}

HttpsResponse HttpsFetch(const HttpsRequest& request, const HttpsOptions& options) {
    HttpsResponse response;
    HttpsHandlers handlers;
    const int64_t limit = options.MaxBodySize;
    handlers.OnHead = [&response, limit](const HttpsHead& head) {
        static_cast<HttpsHead&>(response) = head;
        // An announced length within the limit is taken at its word: the body arrives into one block of memory.
        // (Reserved pages are touched only as bytes arrive, so a length that lies costs address space, not memory.)
        if (limit >= 0 && head.ContentLength > 0 && head.ContentLength <= limit) {
            response.Body.reserve(BodyCapacity(static_cast<size_t>(head.ContentLength), static_cast<size_t>(limit)));
        }
        return true;
    };
    handlers.OnBody = [&response, limit](const char* data, size_t size) {
        std::string& body = response.Body;
        if (limit >= 0 && body.size() + size > body.capacity()) {
            body.reserve(BodyCapacity(body.size() + size, static_cast<size_t>(limit)));
        }
        body.append(data, size);
        return true;
    };
    HttpsTransfer(request, options, handlers);
    return response;
}

}  // namespace revanto
