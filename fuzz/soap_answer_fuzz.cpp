// The SOAP answer reader (and the request reader of the local server) on arbitrary bytes: any input either reads or
// is refused with SoapFormatError; nothing else may escape, crash or hang.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "catalogue/soap_envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const revanto::SoapAnswer answer = revanto::ParseSoapAnswer(text);
        if (answer.kind == revanto::SoapAnswer::Kind::Result) {
            (void)answer.Field("Success");
        }
    } catch (const revanto::SoapFormatError&) {
    }
    try {
        (void)revanto::ParseSoapRequest(text);
    } catch (const revanto::SoapFormatError&) {
    }
    return 0;
}
