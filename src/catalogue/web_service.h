#pragma once
// The client side of the update web service IwsBELMORA_public: SOAP 1.1 remote procedure calls over HTTPS.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace revanto {

class SettingsStore;

// The service contract.
inline constexpr const char* kServiceNamespace = "urn:interface-IwsBELMORA_public";
inline constexpr const char* kResultNamespace = "urn:interface";
inline constexpr const char* kSoapPath = "/kvWebservice.dll/soap/IwsBELMORA_public";
inline constexpr const char* kWsdlPath = "/kvWebservice.dll/wsdl/IwsBELMORA_public";
inline constexpr const char* kWsdlService = "IwsBELMORA_publicservice";
inline constexpr const char* kWsdlPort = "IwsBELMORA_publicPort";
// The main program's file name, sent as App.
inline constexpr const char* kApp = "Korvena.exe";

// Result types, fields in the order the service sends them.
struct TStdResult1 {
    bool Success = false;
    std::string ResultMSG;
};
struct TuGCResult : TStdResult1 {
    std::string XMLData;  // the catalogue document, Base64
};
struct TcpGetDocumentResult : TStdResult1 {
    std::string PDF;  // a PDF document, Base64
};

// A transport error or a SOAP fault; the message is the transport's or the fault's text.
class ServiceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The default of the setting MaxAnswerSize: 64 MiB.
inline constexpr int64_t kDefaultMaxAnswerSize = int64_t{64} << 20;

// Where the service is and how to reach it: from the settings ServiceUrl, CaFile and MaxAnswerSize.
struct ServiceSettings {
    std::string Endpoint;  // scheme and host (and port), e.g. "https://update.example:8443"; the paths are fixed
    std::string CaFile;    // an extra CA bundle for a private server; empty: the system store only
    std::string Proxy;     // the setting Proxy; empty: the system's proxy (platform/proxy_config.h)
    // The most bytes an answer of the service may have (the service description's too). An answer that announces
    // more is refused before its body is read, one that sends more is cut off as soon as it passes the limit; both
    // are transport errors (ServiceError with AnswerTooLargeMessage).
    int64_t MaxAnswerSize = kDefaultMaxAnswerSize;
    std::chrono::seconds ConnectTimeout{30};
    // A transfer that moves fewer than LowSpeedBytes per second for LowSpeedTime is abandoned.
    long LowSpeedBytes = 1;
    std::chrono::seconds LowSpeedTime{60};
};

// The installation's identity as the services see it, and the updater's access key.
struct ServiceIdentity {
    std::string AccessKey;
    std::string CustomerID;
    std::string HID;
    std::string RunKey;
};

// Reads ServiceUrl, CaFile and MaxAnswerSize (ServiceSettings) and AccessKey, CustomerID, HID, RunKey
// (ServiceIdentity) from the implementation settings, with their defaults: ServiceUrl "https://update.belmora.pl",
// MaxAnswerSize 64 MiB, AccessKey the updater's key, HID derived from the machine's identifier (/etc/machine-id) by
// HidFromMachineId, the others empty. Throws SettingsError when a value is not a string (MaxAnswerSize: not a DWORD).
ServiceSettings ReadServiceSettings(const SettingsStore& settings);
ServiceIdentity ReadServiceIdentity(const SettingsStore& settings);

// The transport error of an answer over MaxAnswerSize, naming the limit and the setting. `announced`: the
// Content-Length that announced too much; -1 when the body itself passed the limit.
std::string AnswerTooLargeMessage(int64_t limit, int64_t announced);

// The computer's identifier for the services: 16 upper-case hexadecimal digits of a keyed hash (HMAC-SHA-256) of the
// machine identifier, so the identifier itself never leaves the machine. Empty for an empty identifier.
std::string HidFromMachineId(std::string_view machineId);

class IwsBELMORA_public {
public:
    virtual ~IwsBELMORA_public() = default;
    // Each call sends one request and blocks until the answer. Throws ServiceError for a transport error or a SOAP
    // fault. Returns null when the answer carries no result object.
    virtual std::unique_ptr<TuGCResult> updatesGetList(const std::string& AccessKey, const std::string& CustomerID,
                                                       const std::string& HID, const std::string& App,
                                                       const std::string& Folder, const std::string& RunKey) = 0;
    virtual std::unique_ptr<TcpGetDocumentResult> getProductReleaseHistory(const std::string& AccessKey,
                                                                         const std::string& ProductSygn) = 0;
};

// A proxy for the service: with `useWsdl` set, the address (default: the endpoint's WSDL path) names the service
// description; otherwise the address (default: the endpoint's SOAP path) is where the calls go. Does not contact
// the server. Null only when no proxy can be made.
std::unique_ptr<IwsBELMORA_public> GetServiceProxy(bool useWsdl, const std::string& address,
                                                   const ServiceSettings& settings);

}  // namespace revanto
