/*
 * Implements the client of the update service: it reads the service settings and the installation
 * identity, derives HID from the machine identifier, and builds proxies that make SOAP calls over
 * HTTPS. GetServiceProxy picks the target address and creates a SoapServiceProxy. Each operation
 * goes through Call, which resolves the call address, writes the request, and sends it through
 * Send, which turns transport exceptions into ServiceError. Call then parses the answer and maps
 * faults and HTTP errors to ServiceError before the fields are copied into the result struct. In
 * WSDL mode the proxy keeps the port address in callAddress_ after the first successful lookup, so
 * later calls skip the description.
 */
#include "catalogue/web_service.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

#include "catalogue/soap_envelope.h"
#include "env/default_secrets.h"
#include "platform/https_client.h"
#include "platform/settings_store.h"
#include "platform/text.h"

namespace revanto {

namespace {

// The maker's update web service; an installation may name another with the setting ServiceUrl.
constexpr const char* kDefaultServiceUrl = "https://update.belmora.pl";

// Key of the keyed hash that turns the machine's identifier into HID: the machine identifier itself stays private,
// and another program that derives its own value from it gets an unrelated one.
constexpr const char* kHidKey = "Revanto.HID";

std::string WithoutTrailingSlashes(std::string url) {
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

std::string ReadMachineId() {
    // The first file with a non-blank first line wins; its first line is returned trimmed.
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(path);
        std::string line;
        if (in && std::getline(in, line) && !Trim(line).empty()) {
            return std::string(Trim(line));
        }
    }
    // Empty when neither file can be read, which makes HidFromMachineId return an empty HID.
    return {};
}

HttpsOptions TransportOptions(const ServiceSettings& settings) {
    HttpsOptions options;
    options.CaFile = settings.CaFile;
    options.Proxy = settings.Proxy;
    options.ConnectTimeout = settings.ConnectTimeout;
    options.LowSpeedBytes = settings.LowSpeedBytes;
    options.LowSpeedTime = settings.LowSpeedTime;
    // The call and the WSDL fetch both use this one MaxAnswerSize limit.
    options.MaxBodySize = settings.MaxAnswerSize;
    return options;
}

// A transport failure as the callers see it: a ServiceError with the transport's text.
HttpsResponse Send(const HttpsRequest& request, const ServiceSettings& settings) {
    try {
        return HttpsFetch(request, TransportOptions(settings));
    } catch (const HttpsTooLarge& e) {
        // Uses the limit and the announced length to build the message that names the
        // MaxAnswerSize setting, instead of the transport's own text.
        throw ServiceError(AnswerTooLargeMessage(e.Limit(), e.Announced()));
    } catch (const HttpsError& e) {
        throw ServiceError(e.what());
    } catch (const std::invalid_argument& e) {
        // An std::invalid_argument from HttpsFetch reaches callers as a ServiceError as well.
        throw ServiceError(e.what());
    }
}

std::string StatusText(long status) {
    return "Usługa aktualizacji odpowiedziała błędem HTTP " + std::to_string(status);
}

bool ParseBoolean(const std::string* text) {
    if (text == nullptr) {
        return false;
    }
    // The check ignores case and surrounding spaces, so " TRUE " counts as true; a missing field
    // is false.
    const std::string value = AsciiLower(Trim(*text));
    if (value == "true" || value == "1") {
        return true;
    }
    if (value == "false" || value == "0" || value.empty()) {
        return false;
    }
    // Any other text, such as "yes", is refused, and the raw untrimmed text goes into the message.
    throw ServiceError("Nieprawidłowa odpowiedź usługi aktualizacji: Success=\"" + *text + "\"");
}

std::string FieldText(const SoapAnswer& answer, std::string_view name) {
    const std::string* text = answer.Field(name);
    // A missing field and an empty one both give "", so callers cannot tell them apart.
    return text != nullptr ? *text : std::string();
}

// Both result types derive from TStdResult1, so both operations share this step.
void FillStdResult(TStdResult1& result, const SoapAnswer& answer) {
    result.Success = ParseBoolean(answer.Field("Success"));
    result.ResultMSG = FieldText(answer, "ResultMSG");
}

class SoapServiceProxy : public IwsBELMORA_public {
public:
    SoapServiceProxy(std::string address, bool useWsdl, ServiceSettings settings)
        : address_(std::move(address)), useWsdl_(useWsdl), settings_(std::move(settings)) {}

    std::unique_ptr<TuGCResult> updatesGetList(const std::string& AccessKey, const std::string& CustomerID,
                                               const std::string& HID, const std::string& App,
                                               const std::string& Folder, const std::string& RunKey) override {
        // Parameters are sent in this order, each with the default xsi:type "string".
        const std::optional<SoapAnswer> answer = Call("updatesGetList", {{"AccessKey", AccessKey},
                                                                         {"CustomerID", CustomerID},
                                                                         {"HID", HID},
                                                                         {"App", App},
                                                                         {"Folder", Folder},
                                                                         {"RunKey", RunKey}});
        if (!answer) {
            // An answer with no result object, or a nil one, gives null, as the interface
            // promises.
            return nullptr;
        }
        auto result = std::make_unique<TuGCResult>();
        FillStdResult(*result, *answer);
        result->XMLData = FieldText(*answer, "XMLData");
        return result;
    }

    std::unique_ptr<TcpGetDocumentResult> getProductReleaseHistory(const std::string& AccessKey,
                                                                   const std::string& ProductSygn) override {
        const std::optional<SoapAnswer> answer =
            Call("getProductReleaseHistory", {{"AccessKey", AccessKey}, {"ProductSygn", ProductSygn}});
        if (!answer) {
            return nullptr;
        }
        auto result = std::make_unique<TcpGetDocumentResult>();
        FillStdResult(*result, *answer);
        result->PDF = FieldText(*answer, "PDF");
        return result;
    }

private:
    // Where the calls go: the address itself, or the port address that the service description names (read at the
    // first call, as a client that works from the description does).
    const std::string& CallAddress() {
        if (useWsdl_ && callAddress_.empty()) {
            HttpsRequest request;
            request.Method = "GET";
            request.Url = address_;
            const HttpsResponse response = Send(request, settings_);
            // Any non-2xx status when fetching the description, for example 404, stops the call
            // before any request is posted.
            if (response.Status / 100 != 2) {
                throw ServiceError(StatusText(response.Status));
            }
            try {
                // Only a successful lookup is stored; after a failure the next call fetches the
                // description again.
                callAddress_ = FindWsdlAddress(response.Body, kWsdlService, kWsdlPort);
            } catch (const SoapFormatError& e) {
                throw ServiceError(e.what());
            }
        }
        return useWsdl_ ? callAddress_ : address_;
    }

    // One remote call. Returns the answer with its result object, or nullopt when the answer carries none. Throws
    // ServiceError for a transport error, an HTTP error, a SOAP fault or an answer that cannot be read.
    std::optional<SoapAnswer> Call(const char* operation, const std::vector<SoapValue>& parameters) {
        HttpsRequest request;
        request.Method = "POST";
        request.Url = CallAddress();
        request.Headers = {"Content-Type: text/xml; charset=utf-8",
                           "SOAPAction: " + SoapActionHeader(kServiceNamespace, operation)};
        request.Body = WriteSoapRequest(kServiceNamespace, operation, parameters);
        const HttpsResponse response = Send(request, settings_);

        // A SOAP 1.1 server reports a fault with status 500; any other error status is the transport's.
        const bool ok = response.Status / 100 == 2;
        // For example, 404 or 502 fail here without the body being read, while 500 goes on so that
        // its fault text can be reported.
        if (!ok && response.Status != 500) {
            throw ServiceError(StatusText(response.Status));
        }
        SoapAnswer answer;
        try {
            answer = ParseSoapAnswer(response.Body);
        } catch (const SoapFormatError& e) {
            // A 500 whose body is not SOAP reports the HTTP status rather than the parse error.
            if (!ok) {
                throw ServiceError(StatusText(response.Status));
            }
            throw ServiceError(std::string("Nieprawidłowa odpowiedź usługi aktualizacji: ") + e.what());
        }
        if (answer.kind == SoapAnswer::Kind::Fault) {
            // The fault string is preferred; the code is used only when the string is empty.
            throw ServiceError(!answer.FaultString.empty() ? answer.FaultString : answer.FaultCode);
        }
        if (!ok) {
            // A 500 that carries no fault is still an error, even when its body holds a result.
            throw ServiceError(StatusText(response.Status));
        }
        if (answer.kind == SoapAnswer::Kind::NoResult) {
            return std::nullopt;
        }
        return answer;
    }

    std::string address_;
    bool useWsdl_;
    ServiceSettings settings_;
    // Empty until the first successful description lookup; never filled when useWsdl_ is false.
    std::string callAddress_;
};

}  // namespace

std::string HidFromMachineId(std::string_view machineId) {
    // A whitespace-only identifier is trimmed to empty and gives an empty HID.
    const std::string id(Trim(machineId));
    if (id.empty()) {
        return {};
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), kHidKey, static_cast<int>(std::char_traits<char>::length(kHidKey)),
             reinterpret_cast<const unsigned char*>(id.data()), id.size(), digest, &length) == nullptr) {
        // If the HMAC call fails, the HID is empty as well.
        return {};
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string hid;
    // Only the first 8 digest bytes are used; each byte becomes two hex digits, high nibble first,
    // so 0xA7 becomes "A7" and 8 bytes give 16 digits.
    for (unsigned int i = 0; i < 8 && i < length; ++i) {
        hid += kHex[digest[i] >> 4];
        hid += kHex[digest[i] & 0x0F];
    }
    return hid;
}

std::string AnswerTooLargeMessage(int64_t limit, int64_t announced) {
    const std::string setting = " B (ustawienie MaxAnswerSize)";
    // A value of 0 or more is the announced Content-Length; -1 means the body itself passed the
    // limit during the transfer.
    if (announced >= 0) {
        return "Odpowiedź usługi aktualizacji zapowiada " + std::to_string(announced) +
               " B, więcej niż dopuszczalny rozmiar " + std::to_string(limit) + setting;
    }
    return "Odpowiedź usługi aktualizacji przekroczyła dopuszczalny rozmiar " + std::to_string(limit) + setting +
           " i została przerwana";
}

ServiceSettings ReadServiceSettings(const SettingsStore& settings) {
    ServiceSettings result;
    // Trailing slashes are removed here so that GetServiceProxy can append a fixed path.
    result.Endpoint = WithoutTrailingSlashes(ReadImplementationSetting(settings, "ServiceUrl", kDefaultServiceUrl));
    result.CaFile = ReadImplementationSetting(settings, "CaFile", "");
    result.Proxy = ReadImplementationSetting(settings, "Proxy", "");
    // A DWORD, as the registry keeps sizes; a value of another type is an error like any other mistyped setting.
    if (settings.ValueExists(SettingsRoot::LocalMachine, kImplementationSettingsKey, "MaxAnswerSize")) {
        result.MaxAnswerSize =
            settings.ReadDword(SettingsRoot::LocalMachine, kImplementationSettingsKey, "MaxAnswerSize");
    }
    return result;
}

ServiceIdentity ReadServiceIdentity(const SettingsStore& settings) {
    ServiceIdentity identity;
    identity.AccessKey = ReadImplementationSetting(settings, "AccessKey", kDefaultAccessKey);
    identity.CustomerID = ReadImplementationSetting(settings, "CustomerID", "");
    // The machine identifier is read only when the setting does not name the computer.
    if (settings.ValueExists(SettingsRoot::LocalMachine, kImplementationSettingsKey, "HID")) {
        identity.HID = ReadImplementationSetting(settings, "HID", "");
    } else {
        identity.HID = HidFromMachineId(ReadMachineId());
    }
    identity.RunKey = ReadImplementationSetting(settings, "RunKey", "");
    return identity;
}

std::unique_ptr<IwsBELMORA_public> GetServiceProxy(bool useWsdl, const std::string& address,
                                                   const ServiceSettings& settings) {
    std::string target = address;
    // An explicit address is used exactly as given, with no slash trimming and no path appended.
    if (target.empty()) {
        target = WithoutTrailingSlashes(settings.Endpoint) + (useWsdl ? kWsdlPath : kSoapPath);
    }
    return std::make_unique<SoapServiceProxy>(std::move(target), useWsdl, settings);
}

}  // namespace revanto
