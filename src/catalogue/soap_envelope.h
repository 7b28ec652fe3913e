#pragma once
// SOAP 1.1 remote procedure call messages in the rpc/encoded form: the request of a call, the answer with its
// result or fault. The client writes requests and reads answers; the local update server reads requests and writes
// answers with the same functions.
//
// A request body holds one element named after the operation, in the interface namespace, with one child per
// parameter in order, each typed xsd:string:
//   <SOAP-ENV:Body SOAP-ENV:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">
//     <NS1:updatesGetList xmlns:NS1="urn:interface-IwsBELMORA_public">
//       <AccessKey xsi:type="xsd:string">{...}</AccessKey> ...
// An answer body holds the element "<operation>Response" whose child "return" is the result: either inline, with
// the result's fields as children, or a reference <return href="#1"/> to an element of the body with id="1".
// Answers are read by local names, whatever the namespace prefixes.
//
// XML is parsed without network access, without loading a DTD and without substituting entities; the text of an
// element is its text and CDATA children only, so an entity reference never brings outside content in.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace revanto {

inline constexpr const char* kSoapEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr const char* kSoapEncodingNamespace = "http://schemas.xmlsoap.org/soap/encoding/";

// A named text value: a parameter of a call or a field of a result.
struct SoapValue {
    std::string Name;
    std::string Value;
    std::string XsdType = "string";  // the xsi:type written for it: "string", "boolean", "int"...
    bool operator==(const SoapValue&) const = default;
};

// The value of the SOAPAction header for an operation, quotes included: "\"urn:...#updatesGetList\"".
std::string SoapActionHeader(std::string_view interfaceNamespace, std::string_view operation);

// The request document of one call, UTF-8. Throws std::runtime_error when libxml2 fails.
std::string WriteSoapRequest(std::string_view interfaceNamespace, std::string_view operation,
                             const std::vector<SoapValue>& parameters);

// A SOAP answer document could not be understood: not XML, no envelope, a dangling reference...
class SoapFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct SoapAnswer {
    enum class Kind {
        Result,    // the answer carries a result object: Fields
        NoResult,  // the answer carries no result object (no return element, or a nil one)
        Fault,     // a SOAP fault: FaultCode, FaultString
    };
    Kind kind = Kind::NoResult;
    // The result's child elements by local name, with their texts and the local part of their xsi:type ("string"
    // when untyped), in document order.
    std::vector<SoapValue> Fields;
    std::string FaultCode;
    std::string FaultString;

    // The text of the first field of that name; nullptr when there is none.
    const std::string* Field(std::string_view name) const;
};

// Reads an answer document. Throws SoapFormatError when it is not a SOAP answer.
SoapAnswer ParseSoapAnswer(std::string_view document);

// A call as the server receives it.
struct SoapCall {
    std::string Namespace;  // the namespace of the operation element
    std::string Operation;  // its local name
    std::vector<SoapValue> Parameters;  // its child elements by local name, texts and xsi:type names, in order
};

// Reads a request document. Throws SoapFormatError when it is not a SOAP call.
SoapCall ParseSoapRequest(std::string_view document);

// The answer document with a result object of type `resultType` (in `resultNamespace`) holding `fields` in order;
// as a multi-reference value (<return href="#1"/> and the object beside it) or inline.
std::string WriteSoapResult(std::string_view interfaceNamespace, std::string_view operation,
                            std::string_view resultNamespace, std::string_view resultType,
                            const std::vector<SoapValue>& fields, bool multiReference);

// The answer document of a call that gives no result object (an empty "<operation>Response").
std::string WriteSoapNoResult(std::string_view interfaceNamespace, std::string_view operation);

// A SOAP fault document ("SOAP-ENV:Server" and the like as the code).
std::string WriteSoapFault(std::string_view faultCode, std::string_view faultString);

// The call address that a service description (WSDL) gives for a service and port: the location of the port's
// address element. Throws SoapFormatError when the document has none.
std::string FindWsdlAddress(std::string_view wsdl, std::string_view service, std::string_view port);

}  // namespace revanto
