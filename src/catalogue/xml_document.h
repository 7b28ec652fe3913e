#pragma once
// The one way this program reads and writes XML with libxml2: the document's owner, the library's one-time set-up,
// and the one parse policy for every outside document (the service's SOAP answers, the catalogue): nothing is
// fetched from the network, no DTD is loaded, no entity is substituted, and a document type declaration is refused
// outright, so no entity can even be declared.

#include <libxml/tree.h>

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

namespace revanto {

// A document that cannot be read, or lacks what the reader requires. The text is what the log gets.
class XmlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct XmlDocDeleter {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using XmlDocument = std::unique_ptr<xmlDoc, XmlDocDeleter>;

// The text of a document type declaration's refusal.
inline constexpr const char* kDoctypeRefused = "XML: dokument zawiera deklarację DOCTYPE";

// Sets libxml2 up once, before threads use it at the same time (the local server parses on several).
void InitialiseXml();

// A new empty document, version 1.0. Throws std::bad_alloc.
XmlDocument NewXmlDocument();

// Parses a whole document in the encoding its prolog declares (UTF-8 without one; windows-1250 and the other usual
// code pages too) under the policy above. A text node may be larger than libxml2's usual 10 MB (a Base64 document
// can be): safe, since no entity can be declared. Throws XmlError kDoctypeRefused for a document type declaration,
// "XML: " + the parser's reason + " (wiersz L, kolumna C)" for a document that is not well formed.
XmlDocument ParseXmlDocument(std::span<const uint8_t> bytes);

// libxml2's strings as ours.
inline const xmlChar* XmlText(const char* text) {
    return reinterpret_cast<const xmlChar*>(text);
}
inline std::string FromXmlText(const xmlChar* text) {
    return text != nullptr ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

}  // namespace revanto
