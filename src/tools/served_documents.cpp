/*
 * Produces three texts served to the updater: the update catalogue as an AppUpdateCaps XML
 * document, a WSDL description of two SOAP operations, and a one-page PDF showing a title. The
 * catalogue and the description are built as libxml2 trees and serialised with indentation. The
 * catalogue uses the encoding its ServerDescription names; the description always uses UTF-8.
 * DescriptionWriter does all its work in its constructor from two fixed tables, the operations and
 * the result types, so BuildServiceDescription only constructs one and reads its text. The PDF is
 * assembled by hand, tracking the byte offset of each object for its cross-reference table.
 */
#include "tools/served_documents.h"

#include <libxml/tree.h>

#include <cstdio>
#include <new>
#include <sstream>
#include <utility>
#include <vector>

#include "catalogue/soap_envelope.h"
#include "catalogue/web_service.h"
#include "catalogue/xml_document.h"
#include "platform/codepage.h"
#include "platform/text.h"

namespace revanto {

// With no CrcText the number prints as is. The text "signed", in any case, prints the value read
// as a signed 32-bit number, so a Crc of 4294967295 gives "-1". Any other text replaces the number
// verbatim.
std::string CrcText(const ServedProduct& p) {
    if (p.CrcText.empty()) {
        return std::to_string(p.Crc);
    }
    if (AsciiLower(p.CrcText) == "signed") {
        return std::to_string(static_cast<int32_t>(p.Crc));
    }
    return p.CrcText;
}

std::string BuildCatalogueDocument(const ServerDescription& description, const std::string& downloadServer) {
    const auto x = [](const std::string& text) { return reinterpret_cast<const xmlChar*>(text.c_str()); };
    XmlDocument doc = NewXmlDocument();
    xmlNode* root = xmlNewDocNode(doc.get(), nullptr, x("AppUpdateCaps"), nullptr);
    xmlDocSetRootElement(doc.get(), root);
    xmlNewProp(root, x("APP"), x(kApp));
    // Text nodes are added only for non-empty values, so an empty DownloadAction or Sygnatura
    // yields an empty element, e.g. <Action/>.
    const auto child = [&](xmlNode* parent, const std::string& name, const std::string& text) {
        xmlNode* node = xmlNewChild(parent, nullptr, x(name), nullptr);
        if (!text.empty()) {
            xmlAddChild(node, xmlNewDocText(doc.get(), x(text)));
        }
        return node;
    };
    xmlNode* download = child(root, "Download", "");
    child(download, "Server", downloadServer);
    child(download, "Action", description.DownloadAction);
    xmlNode* list = child(root, "UpdateCaps", "");
    // One UpdateCap per product, in the order of description.Products, each with its nine fields
    // as decimal text.
    for (const ServedProduct& p : description.Products) {
        xmlNode* entry = child(list, "UpdateCap", "");
        child(entry, "Sygnatura", p.Sygnatura);
        child(entry, "Major", std::to_string(p.Major));
        child(entry, "Minor", std::to_string(p.Minor));
        child(entry, "Release", std::to_string(p.Release));
        child(entry, "Build", std::to_string(p.Build));
        child(entry, "DB", std::to_string(p.DB));
        child(entry, "Lacznik", std::to_string(p.Lacznik));
        child(entry, "Size", std::to_string(p.Size));
        child(entry, "CRC", CrcText(p));
    }
    xmlChar* text = nullptr;
    int size = 0;
    // libxml2 converts the tree into the named encoding. When it cannot, for example for an
    // encoding it does not know, no text comes back and the catalogue fails with a runtime_error.
    xmlDocDumpFormatMemoryEnc(doc.get(), &text, &size, description.Encoding.c_str(), 1);
    if (text == nullptr) {
        throw std::runtime_error("cannot write the catalogue in the encoding " + description.Encoding);
    }
    // The size reported by libxml2 is used rather than a terminating zero; the buffer is copied
    // and then released with xmlFree.
    std::string result(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
    xmlFree(text);
    return result;
}

namespace {

constexpr const char* kWsdlNamespace = "http://schemas.xmlsoap.org/wsdl/";
constexpr const char* kWsdlSoapNamespace = "http://schemas.xmlsoap.org/wsdl/soap/";
constexpr const char* kSchemaNamespace = "http://www.w3.org/2001/XMLSchema";
constexpr const char* kEncodingNamespace = "http://schemas.xmlsoap.org/soap/encoding/";
constexpr const char* kHttpTransport = "http://schemas.xmlsoap.org/soap/http";
// The namespace of the description's own messages, port type and binding (the service toolkit's usual one).
constexpr const char* kDefinitionsNamespace = "http://tempuri.org/";

// One operation of the interface as the updater calls it.
struct DescribedOperation {
    const char* Name;
    // Each name becomes an xs:string part of the operation's Request message, in this order.
    std::vector<const char*> Parameters;
    // Names an entry of DescribedTypes and is written with the ns1 prefix as the type of the
    // Response message's "return" part.
    const char* ResultType;
};

// Built once on first use; its order sets the order of the messages, the portType operations and
// the binding operations.
const std::vector<DescribedOperation>& DescribedOperations() {
    static const std::vector<DescribedOperation> operations = {
        {"updatesGetList", {"AccessKey", "CustomerID", "HID", "App", "Folder", "RunKey"}, "TuGCResult"},
        {"getProductReleaseHistory", {"AccessKey", "ProductSygn"}, "TcpGetDocumentResult"},
    };
    return operations;
}

// A result type: its name, its base (nullptr for the root type) and its own fields (name, XML Schema type).
struct DescribedType {
    const char* Name;
    // A type with a base puts its fields inside complexContent/extension naming ns1:Base, so
    // TuGCResult inherits Success and ResultMSG and adds XMLData.
    const char* Base;
    std::vector<std::pair<const char*, const char*>> Fields;
};

const std::vector<DescribedType>& DescribedTypes() {
    static const std::vector<DescribedType> types = {
        {"TStdResult1", nullptr, {{"Success", "boolean"}, {"ResultMSG", "string"}}},
        {"TuGCResult", "TStdResult1", {{"XMLData", "string"}}},
        {"TcpGetDocumentResult", "TStdResult1", {{"PDF", "string"}}},
    };
    return types;
}

// Builds the description with libxml2's tree. Prefixes: none for WSDL, "xs" for XML Schema, "soap" for the WSDL
// SOAP binding, "tns" for the description's own names, "ns1" for the result types.
class DescriptionWriter {
public:
    // Sections are written in WSDL order: types, then the message pair of each operation, then
    // portType, binding and service.
    explicit DescriptionWriter(const std::string& soapAddress) : doc_(NewXmlDocument()) {
        root_ = xmlNewDocNode(doc_.get(), nullptr, XmlText("definitions"), nullptr);
        xmlDocSetRootElement(doc_.get(), root_);
        wsdl_ = xmlNewNs(root_, XmlText(kWsdlNamespace), nullptr);
        xmlSetNs(root_, wsdl_);
        xs_ = xmlNewNs(root_, XmlText(kSchemaNamespace), XmlText("xs"));
        soap_ = xmlNewNs(root_, XmlText(kWsdlSoapNamespace), XmlText("soap"));
        // The soapenc, tns and ns1 prefixes are declared only on the root because they appear
        // inside attribute values such as "tns:updatesGetListRequest", which libxml2 does not
        // resolve to namespace pointers.
        xmlNewNs(root_, XmlText(kEncodingNamespace), XmlText("soapenc"));
        xmlNewNs(root_, XmlText(kDefinitionsNamespace), XmlText("tns"));
        xmlNewNs(root_, XmlText(kResultNamespace), XmlText("ns1"));
        Set(root_, "name", kWsdlService);
        Set(root_, "targetNamespace", kDefinitionsNamespace);

        WriteTypes();
        for (const DescribedOperation& operation : DescribedOperations()) {
            WriteMessages(operation);
        }
        WritePortType();
        WriteBinding();
        WriteService(soapAddress);
    }

    std::string Text() const {
        xmlChar* text = nullptr;
        int size = 0;
        xmlDocDumpFormatMemoryEnc(doc_.get(), &text, &size, "utf-8", 1);
        if (text == nullptr) {
            // Only an allocation failure is expected here, since UTF-8 is the tree's native
            // encoding.
            throw std::bad_alloc();
        }
        std::string result(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
        xmlFree(text);
        return result;
    }

private:
    xmlNode* Child(xmlNode* parent, xmlNs* ns, const char* name) {
        return xmlNewChild(parent, ns, XmlText(name), nullptr);
    }
    static void Set(xmlNode* node, const char* name, const std::string& value) {
        xmlNewProp(node, XmlText(name), XmlText(value.c_str()));
    }

    void WriteTypes() {
        // The schema's target namespace is the result namespace, which matches the ns1 prefix used
        // by the base and result-type references.
        xmlNode* schema = Child(Child(root_, wsdl_, "types"), xs_, "schema");
        Set(schema, "targetNamespace", kResultNamespace);
        for (const DescribedType& type : DescribedTypes()) {
            xmlNode* complex = Child(schema, xs_, "complexType");
            Set(complex, "name", type.Name);
            xmlNode* fields = complex;
            if (type.Base != nullptr) {
                xmlNode* extension = Child(Child(complex, xs_, "complexContent"), xs_, "extension");
                Set(extension, "base", std::string("ns1:") + type.Base);
                fields = extension;
            }
            xmlNode* sequence = Child(fields, xs_, "sequence");
            for (const auto& [name, fieldType] : type.Fields) {
                xmlNode* element = Child(sequence, xs_, "element");
                Set(element, "name", name);
                // Field types are XML Schema built-ins, for example TuGCResult's XMLData becomes
                // xs:string.
                Set(element, "type", std::string("xs:") + fieldType);
            }
        }
    }

    // For getProductReleaseHistory this writes getProductReleaseHistoryRequest with AccessKey and
    // ProductSygn parts, and getProductReleaseHistoryResponse with one "return" part of type
    // ns1:TcpGetDocumentResult.
    void WriteMessages(const DescribedOperation& operation) {
        xmlNode* request = Child(root_, wsdl_, "message");
        Set(request, "name", std::string(operation.Name) + "Request");
        for (const char* parameter : operation.Parameters) {
            xmlNode* part = Child(request, wsdl_, "part");
            Set(part, "name", parameter);
            Set(part, "type", "xs:string");
        }
        xmlNode* response = Child(root_, wsdl_, "message");
        Set(response, "name", std::string(operation.Name) + "Response");
        xmlNode* result = Child(response, wsdl_, "part");
        Set(result, "name", "return");
        Set(result, "type", std::string("ns1:") + operation.ResultType);
    }

    void WritePortType() {
        xmlNode* portType = Child(root_, wsdl_, "portType");
        Set(portType, "name", kServiceInterface);
        for (const DescribedOperation& operation : DescribedOperations()) {
            xmlNode* node = Child(portType, wsdl_, "operation");
            Set(node, "name", operation.Name);
            Set(Child(node, wsdl_, "input"), "message", std::string("tns:") + operation.Name + "Request");
            Set(Child(node, wsdl_, "output"), "message", std::string("tns:") + operation.Name + "Response");
        }
    }

    void WriteBinding() {
        xmlNode* binding = Child(root_, wsdl_, "binding");
        Set(binding, "name", kBindingName);
        Set(binding, "type", std::string("tns:") + kServiceInterface);
        xmlNode* soapBinding = Child(binding, soap_, "binding");
        Set(soapBinding, "style", "rpc");
        Set(soapBinding, "transport", kHttpTransport);
        for (const DescribedOperation& operation : DescribedOperations()) {
            xmlNode* node = Child(binding, wsdl_, "operation");
            Set(node, "name", operation.Name);
            xmlNode* soapOperation = Child(node, soap_, "operation");
            // The SOAP action is the service namespace, "#", and the operation name, e.g.
            // kServiceNamespace#updatesGetList.
            Set(soapOperation, "soapAction", std::string(kServiceNamespace) + "#" + operation.Name);
            Set(soapOperation, "style", "rpc");
            // Input and output get the same RPC-encoded body in the service namespace.
            for (const char* direction : {"input", "output"}) {
                xmlNode* body = Child(Child(node, wsdl_, direction), soap_, "body");
                Set(body, "use", "encoded");
                Set(body, "encodingStyle", kEncodingNamespace);
                Set(body, "namespace", kServiceNamespace);
            }
        }
    }

    void WriteService(const std::string& soapAddress) {
        xmlNode* service = Child(root_, wsdl_, "service");
        Set(service, "name", kWsdlService);
        xmlNode* port = Child(service, wsdl_, "port");
        Set(port, "name", kWsdlPort);
        Set(port, "binding", std::string("tns:") + kBindingName);
        // The caller's address goes verbatim into soap:address location, the endpoint clients
        // call.
        Set(Child(port, soap_, "address"), "location", soapAddress);
    }

    static constexpr const char* kServiceInterface = "IwsBELMORA_public";
    static constexpr const char* kBindingName = "IwsBELMORA_publicbinding";

    // doc_ owns the whole tree; root_ and the namespace pointers point into it and stay valid only
    // while doc_ lives.
    XmlDocument doc_;
    xmlNode* root_ = nullptr;
    xmlNs* wsdl_ = nullptr;
    xmlNs* xs_ = nullptr;
    xmlNs* soap_ = nullptr;
};

}  // namespace

std::string BuildServiceDescription(const std::string& soapAddress) {
    return DescriptionWriter(soapAddress).Text();
}

// Writes an A4 page (595 by 842 points) showing the title in Helvetica 14 at 72,770.
std::string MakeReleaseHistoryPdf(const std::string& title) {
    std::string shown;
    for (unsigned char c : title) {
        // Parentheses and backslashes are escaped because they delimit PDF literal strings.
        if (c == '(' || c == ')' || c == '\\') {
            shown += '\\';
            shown += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            shown += static_cast<char>(c);
        } else if ((c & 0xC0) != 0x80) {
            shown += '?';  // one mark per UTF-8 character
        }
    }
    // Its byte count becomes the stream's /Length in object 5.
    const std::string content = "BT /F1 14 Tf 72 770 Td (" + shown + ") Tj ET\n";
    const std::string objects[] = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> >> "
        "/Contents 5 0 R >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < std::size(objects); ++i) {
        // Records the byte offset where "N 0 obj" begins; object numbers 1 to 5 follow the array
        // order the references rely on.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    // The table covers objects 0 to 5, six entries. Entry 0 is the free-list head with generation
    // 65535.
    pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
        char line[24];
        // Each entry is exactly 20 bytes: a 10-digit offset, a 5-digit generation, "n" and a
        // newline, as the cross-reference format requires.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    // startxref gives the byte offset of the "xref" keyword, so a reader can find the table from
    // the end of the file.
    pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

}  // namespace revanto
