#include "catalogue/xml_document.h"

#include <libxml/parser.h>

#include <climits>
#include <mutex>
#include <new>

#include "platform/text.h"

namespace revanto {

namespace {

struct ParserDeleter {
    void operator()(xmlParserCtxt* ctxt) const { xmlFreeParserCtxt(ctxt); }
};

// Stopping at the start of a document type declaration means no entity of it is ever declared, let alone expanded
// or fetched. (The stop is recognised afterwards by its error number XML_ERR_USER_STOP.)
void RefuseDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    xmlStopParser(static_cast<xmlParserCtxt*>(ctx));
}

}  // namespace

void InitialiseXml() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

XmlDocument NewXmlDocument() {
    InitialiseXml();
    XmlDocument doc(xmlNewDoc(XmlText("1.0")));
    if (!doc) {
        throw std::bad_alloc();
    }
    return doc;
}

XmlDocument ParseXmlDocument(std::span<const uint8_t> bytes) {
    if (bytes.size() > static_cast<size_t>(INT_MAX)) {
        throw XmlError("XML: dokument jest zbyt duży");
    }
    InitialiseXml();
    std::unique_ptr<xmlParserCtxt, ParserDeleter> ctxt(xmlNewParserCtxt());
    if (!ctxt || ctxt->sax == nullptr) {
        throw XmlError("XML: brak pamięci na analizę dokumentu");
    }
    ctxt->sax->internalSubset = &RefuseDoctype;
    // No network, no DTD loading, no entity substitution (XML_PARSE_NOENT is left out on purpose); errors are
    // collected in the context instead of being printed.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE;
    XmlDocument doc(xmlCtxtReadMemory(ctxt.get(), reinterpret_cast<const char*>(bytes.data()),
                                      static_cast<int>(bytes.size()), nullptr, nullptr, options));
    if (ctxt->errNo == XML_ERR_USER_STOP) {
        throw XmlError(kDoctypeRefused);
    }
    if (!doc || !ctxt->wellFormed) {
        const xmlError* error = xmlCtxtGetLastError(ctxt.get());
        if (error == nullptr || error->message == nullptr) {
            throw XmlError("XML: dokument nie jest poprawnym dokumentem XML");
        }
        throw XmlError("XML: " + std::string(TrimRight(error->message)) + " (wiersz " + std::to_string(error->line) +
                       ", kolumna " + std::to_string(error->int2) + ")");
    }
    return doc;
}

}  // namespace revanto
