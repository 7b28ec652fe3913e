#pragma once
// The download request: one HTTPS form post to the download server, whose answer (the package) is read into a
// memory stream while the caller watches it arrive and may stop it.

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "platform/https_client.h"

namespace revanto {

class MemoryStream;
class TModul;

// What a request needs besides the item: the download server from the catalogue, the installation's identity and
// the run option Folder, and how the connection is made (CaFile, time-outs; the user agent is set by PostRequest).
struct DownloadSettings {
    std::string Server;  // host name, with ":port" when the server does not listen on 443
    std::string Action;  // the object path of the form post
    std::string CustomerID;
    std::string HID;
    std::string RunKey;
    std::string Folder;
    HttpsOptions Https;
};

// The progress callback: the answer's content type ("" when none), the stream received so far, the continue flag
// (set it to false to stop reading) and the announced Content-Length (-1 when none).
using TProgressEvent =
    std::function<void(const std::string& contentType, MemoryStream& answer, bool& go, int64_t contentLength)>;
// True when the caller wants the transfer to stop.
using TAbortQuery = std::function<bool()>;

// Base64 (RFC 4648, "=" padding, no line breaks) of the text's Windows-1250 bytes, with every "+" written "%2B" so
// the form does not read it as a blank; "/" and "=" stay as they are.
std::string EncodeSygnatura(std::string_view sygnatura);

// The form body for an item's entry, fields in this order: Action=kv_GetUpdateFile, App=Korvena.exe, Nip, HID,
// v_Major, v_Minor, v_Release, v_Build, v_Lacznik, v_DB, Sygn (EncodeSygnatura of the item's signature), RunKey,
// Folder. Text values are sent as Windows-1250 bytes; those other than Sygn are percent-encoded where they hold a
// character that would change the form (see FormValue), so the usual values go out unchanged.
// The item must carry an UpdateCap.
std::string BuildRequestBody(const TModul& item, const DownloadSettings& settings);

// A form value as sent: the Windows-1250 bytes of the text, with "&", "=", "+", "%", blanks, control characters
// and bytes above 127 written as "%XX".
std::string FormValue(std::string_view text);

// The user agent: CompanyName " [" ProductName " " FileVersionString "]" of the updater's own version values.
// Empty when they cannot be read.
std::string OwnUserAgent();

// The message of an error object; "Wystąpił nieznany błąd" for anything that is not a std::exception.
std::string ExceptionText(const std::exception_ptr& error);

// Why a transfer failed in the transport, for the log: the transport's own reason (a refused certificate, an
// unknown host, a refused connection, a connection cut in the middle...).
struct TransferFailure {
    std::string Reason;         // empty when the transport did not fail
    bool BeforeAnswer = false;  // it failed before any answer came
};

// Sends `body` (bytes as they are) as a form post to https://server/action with "Accept: */*", "Content-Type:
// application/x-www-form-urlencoded" and the updater's user agent, and reads the answer into `answer`, which is
// emptied first. `onProgress` is called once before the first read, after every block appended (at most 32,768
// bytes), and once more after the reading has ended, each time only while `isAborted` does not report true; a
// callback that clears the continue flag stops the reading. A transfer that breaks after the answer began
// empties the stream, so part of an answer is never taken for the whole. The HTTP status is not looked at.
// Returns true when the stream holds at least one byte at the end. Never throws of its own: a transport failure
// (no connection, a refused certificate, a time-out) gives false. An error thrown by a callback stops the
// transfer and reaches the caller. Both callbacks are optional and run on the calling thread.
// `options.MaxBodySize` (when not -1) bounds the answer, so that a server cannot make it grow past what the caller
// expects: when the announced Content-Length is above it, the reading stops right after the first call, before any
// byte; when the body passes it, the stream takes the first byte beyond the limit, `onProgress` is called at once
// (whether or not a block is full) and the reading stops, so the final call also sees the stream longer than the
// limit. The stream never holds more than MaxBodySize + 1 bytes, and a stream of exactly MaxBodySize bytes is shown
// to `onProgress` only once the reading has ended, so that an answer too long never looks whole.
// A transport failure is described in `failure` when it is given.
bool PostRequest(MemoryStream& answer, const std::string& server, const TProgressEvent& onProgress,
                 const std::string& body, const std::string& action, const TAbortQuery& isAborted,
                 const HttpsOptions& options, TransferFailure* failure = nullptr);

}  // namespace revanto
