#pragma once
// HTTPS requests on libcurl, for the update web service and the download server.
//
// What every request gets, whatever the caller asks:
// - the server's certificate is verified (chain, host name, dates) against the system store, plus the certificates of
//   an extra CA file when one is given (both are trusted, the extra file does not replace the system store);
// - only https URLs are accepted and redirects are not followed;
// - a connect time-out (it covers the TLS handshake) and a stalled-transfer limit, so a dead server cannot hang the
//   caller for ever;
// - the proxy of HttpsOptions::Proxy, else the system's (libproxy: desktop settings, PAC files, the environment),
//   never for the loopback addresses of the system's choice (see platform/proxy_config.h).
// Every request has its own handle; any number of threads may send requests at the same time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace revanto {

// A transport failure: no connection, a refused certificate, a time-out, a connection cut in the middle of the
// answer, a bad CA file. The message is the transport's own text.
class HttpsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An answer longer than HttpsOptions::MaxBodySize: refused by its Content-Length before any byte of the body is read,
// or cut off as soon as its body passes the limit.
class HttpsTooLarge : public HttpsError {
public:
    HttpsTooLarge(int64_t limit, int64_t announced);
    int64_t Limit() const { return limit_; }
    // The Content-Length that announced too much; -1 when the body itself passed the limit.
    int64_t Announced() const { return announced_; }

private:
    int64_t limit_;
    int64_t announced_;
};

struct HttpsOptions {
    // The setting Proxy (empty when not set): the proxy is chosen per request as platform/proxy_config.h says.
    std::string Proxy;
    std::string CaFile;  // PEM certificates trusted besides the system store; empty: the system store only
    // The bundle that stands for the system store (tests use it to show that both are trusted); empty: the system's.
    std::string SystemCaFile;
    std::chrono::seconds ConnectTimeout{30};
    // A transfer that moves fewer than LowSpeedBytes per second for LowSpeedTime is abandoned.
    long LowSpeedBytes = 1;
    std::chrono::seconds LowSpeedTime{60};
    std::string UserAgent;     // empty: libcurl sends none
    size_t BlockSize = 32768;  // the largest block handed to OnBody
    // The most bytes of body an answer may have; -1: no limit. A Content-Length above it is refused right after
    // OnHead (before the body is read); a body that passes it is cut off there: OnBody gets the bytes up to the
    // limit and no further, and the transfer ends with HttpsTooLarge.
    int64_t MaxBodySize = -1;
};

struct HttpsRequest {
    std::string Method = "POST";       // "POST" or "GET"
    std::string Url;                   // "https://host[:port]/path"
    std::vector<std::string> Headers;  // "Name: value" lines added to the request
    std::string Body;                  // sent as it is with POST
};

// The status line and the headers of an answer.
struct HttpsHead {
    long Status = 0;
    std::string ContentType;     // the Content-Type header's value as sent, parameters included; "" when absent
    int64_t ContentLength = -1;  // the Content-Length header; -1 when absent or not a number
    std::vector<std::pair<std::string, std::string>> Headers;  // every header as received, names as spelled
};

struct HttpsResponse : HttpsHead {
    std::string Body;
};

// Callbacks of a streamed transfer; each is optional and runs on the calling thread. An exception thrown by a
// callback stops the transfer and leaves HttpsTransfer after the handle is closed.
struct HttpsHandlers {
    // The headers are complete, the body not yet read. Called once, also for an answer without body.
    // Returning false stops the transfer before the body.
    std::function<bool(const HttpsHead&)> OnHead;
    // One block of the body, at most HttpsOptions::BlockSize bytes. Returning false stops the transfer.
    std::function<bool(const char* data, size_t size)> OnBody;
    // Polled while the transfer runs (also while it waits for the server); true stops it.
    std::function<bool()> IsAborted;
};

enum class HttpsOutcome {
    Complete,  // the whole answer was received
    Stopped,   // OnHead or OnBody returned false
    Aborted,   // IsAborted returned true
};

// Sends the request and hands the answer to the callbacks. Throws HttpsError for a transport failure (a body cut
// short by the server is one; an answer over MaxBodySize is HttpsTooLarge) and std::invalid_argument for a URL that
// is not https.
HttpsOutcome HttpsTransfer(const HttpsRequest& request, const HttpsOptions& options, const HttpsHandlers& handlers);

// Sends the request and returns the whole answer, whatever its status. Throws as HttpsTransfer. With MaxBodySize
// set, the memory the body takes stays within the limit (plus the transport's block), also while it grows.
HttpsResponse HttpsFetch(const HttpsRequest& request, const HttpsOptions& options);

}  // namespace revanto
