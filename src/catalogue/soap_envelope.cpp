#include "catalogue/soap_envelope.h"
#include "catalogue/xml_document.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>

namespace revanto {

namespace {

constexpr const char* kXsdNamespace = "http://www.w3.org/2001/XMLSchema";
constexpr const char* kXsiNamespace = "http://www.w3.org/2001/XMLSchema-instance";

using DocPtr = XmlDocument;

const xmlChar* X(const char* text) {
    return XmlText(text);
}

std::string Str(std::string_view text) {
    return std::string(text);
}

// ---------------------------------------------------------------------------------------------------------------
// Writing

struct Envelope {
    DocPtr doc;
    xmlNs* env = nullptr;
    xmlNs* xsi = nullptr;
    xmlNode* body = nullptr;
};

Envelope NewEnvelope(bool encodingStyle) {
    Envelope e;
    e.doc = NewXmlDocument();
    xmlNode* root = xmlNewDocNode(e.doc.get(), nullptr, X("Envelope"), nullptr);
    xmlDocSetRootElement(e.doc.get(), root);
    e.env = xmlNewNs(root, X(kSoapEnvelopeNamespace), X("SOAP-ENV"));
    xmlSetNs(root, e.env);
    xmlNewNs(root, X(kXsdNamespace), X("xsd"));
    e.xsi = xmlNewNs(root, X(kXsiNamespace), X("xsi"));
    xmlNewNs(root, X(kSoapEncodingNamespace), X("SOAP-ENC"));
    e.body = xmlNewChild(root, e.env, X("Body"), nullptr);
    if (encodingStyle) {
        xmlNewNsProp(e.body, e.env, X("encodingStyle"), X(kSoapEncodingNamespace));
    }
    return e;
}

// An element without namespace (accessors of rpc/encoded messages are unqualified) holding the text as it is;
// libxml2 escapes it when the document is written.
xmlNode* AddTextChild(xmlNode* parent, const std::string& name, const std::string& text) {
    xmlNode* node = xmlNewDocNode(parent->doc, nullptr, X(name.c_str()), nullptr);
    xmlAddChild(parent, node);
    if (!text.empty()) {
        xmlAddChild(node, xmlNewDocTextLen(parent->doc, X(text.c_str()), static_cast<int>(text.size())));
    }
    return node;
}

void AddValues(const Envelope& e, xmlNode* parent, const std::vector<SoapValue>& values) {
    for (const SoapValue& v : values) {
        xmlNode* node = AddTextChild(parent, v.Name, v.Value);
        xmlNewNsProp(node, e.xsi, X("type"), X(("xsd:" + v.XsdType).c_str()));
    }
}

std::string Serialize(const Envelope& e) {
    xmlChar* text = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(e.doc.get(), &text, &size, "utf-8");
    if (text == nullptr) {
        throw std::runtime_error("XML: nie można zapisać dokumentu SOAP");
    }
    std::string result(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
    xmlFree(text);
    return result;
}

// The operation element in the interface namespace, prefix NS1 as rpc servers write it.
xmlNode* AddOperation(const Envelope& e, std::string_view interfaceNamespace, const std::string& name) {
    xmlNode* op = xmlNewDocNode(e.doc.get(), nullptr, X(name.c_str()), nullptr);
    xmlAddChild(e.body, op);
    xmlSetNs(op, xmlNewNs(op, X(Str(interfaceNamespace).c_str()), X("NS1")));
    return op;
}

// ---------------------------------------------------------------------------------------------------------------
// Reading

std::string_view LocalName(const xmlNode* node) {
    return reinterpret_cast<const char*>(node->name);
}

bool IsElement(const xmlNode* node, std::string_view localName) {
    return node != nullptr && node->type == XML_ELEMENT_NODE && LocalName(node) == localName;
}

xmlNode* FirstElement(const xmlNode* parent) {
    for (xmlNode* n = parent->children; n != nullptr; n = n->next) {
        if (n->type == XML_ELEMENT_NODE) {
            return n;
        }
    }
    return nullptr;
}

xmlNode* ChildElement(const xmlNode* parent, std::string_view localName) {
    for (xmlNode* n = parent->children; n != nullptr; n = n->next) {
        if (IsElement(n, localName)) {
            return n;
        }
    }
    return nullptr;
}

// The value of an attribute by local name, whatever its namespace; nullopt when absent.
std::optional<std::string> Attribute(const xmlNode* node, std::string_view localName) {
    for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
        if (reinterpret_cast<const char*>(a->name) == localName) {
            std::string value;
            for (const xmlNode* t = a->children; t != nullptr; t = t->next) {
                if (t->content != nullptr) {
                    value += reinterpret_cast<const char*>(t->content);
                }
            }
            return value;
        }
    }
    return std::nullopt;
}

// The element's own text: its text and CDATA children. Entity references are left out on purpose: their content
// would come from the document type declaration, which a SOAP message must not have.
std::string Text(const xmlNode* node) {
    std::string text;
    for (const xmlNode* n = node->children; n != nullptr; n = n->next) {
        if ((n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) && n->content != nullptr) {
            text += reinterpret_cast<const char*>(n->content);
        }
    }
    return text;
}

// A hash of ids that a service cannot steer: a polynomial in a random point modulo the prime 2^61 - 1, over the
// bytes plus one. Two different ids of at most L bytes agree at no more than L of the 2^61 points, and the point is
// drawn afresh for each answer, so ids chosen to fall into one bucket (as they can be for an unkeyed hash such as
// std::hash) would need the point, which never leaves the process.
class IdHash {
public:
    using is_transparent = void;

    IdHash() : point_(std::uniform_int_distribution<uint64_t>(2, kPrime - 1)(RandomSource())) {}

    size_t operator()(std::string_view id) const {
        uint64_t hash = 0;
        for (const unsigned char c : id) {
            hash = MultiplyModPrime(hash, point_) + c + 1;
            if (hash >= kPrime) {
                hash -= kPrime;
            }
        }
        return static_cast<size_t>(hash);
    }

private:
    static constexpr uint64_t kPrime = (uint64_t{1} << 61) - 1;

    static std::random_device& RandomSource() {
        thread_local std::random_device source;
        return source;
    }

    // a * b mod 2^61 - 1, for a and b below the prime.
    static uint64_t MultiplyModPrime(uint64_t a, uint64_t b) {
        __extension__ using Wide = unsigned __int128;
        const Wide product = static_cast<Wide>(a) * b;
        uint64_t result = static_cast<uint64_t>(product & kPrime) + static_cast<uint64_t>(product >> 61);
        if (result >= kPrime) {
            result -= kPrime;
        }
        return result;
    }

    uint64_t point_;
};

// The elements of an answer by their attribute id, for the href="#id" references of multi-reference values: every
// element below the scope (at any depth, the scope itself not included), in document order, the first element of
// an id winning when ids repeat. Built once, at the first reference, by one walk over the scope, so that resolving
// all the references of an answer is linear in its size (a search of the answer per reference was quadratic: an
// answer of 1 MB with many references took close to a minute). Walked without recursion so that a deeply nested
// answer cannot exhaust the stack.
class IdIndex {
public:
    explicit IdIndex(xmlNode* scope) : scope_(scope) {}

    // The element whose id is `id`; nullptr when none.
    xmlNode* Find(std::string_view id) {
        if (!built_) {
            Build();
        }
        const auto found = elements_.find(id);
        return found != elements_.end() ? found->second : nullptr;
    }

private:
    void Build() {
        built_ = true;
        xmlNode* n = FirstElement(scope_);
        while (n != nullptr) {
            if (n->type == XML_ELEMENT_NODE) {
                if (auto value = Attribute(n, "id")) {
                    elements_.try_emplace(std::move(*value), n);  // an id seen before keeps its first element
                }
                if (n->children != nullptr) {
                    n = n->children;
                    continue;
                }
            }
            while (n != nullptr && n->next == nullptr) {
                n = n->parent;
                if (n == scope_) {
                    return;
                }
            }
            if (n != nullptr) {
                n = n->next;
            }
        }
    }

    xmlNode* scope_;
    bool built_ = false;
    std::unordered_map<std::string, xmlNode*, IdHash, std::equal_to<>> elements_;
};

// Follows href="#id" references of multi-reference values to the element that holds the value: at most 15 steps
// (a 16th reference, or a loop, is refused).
xmlNode* Resolve(IdIndex& ids, xmlNode* node) {
    for (int hops = 0; hops < 16; ++hops) {
        const auto href = Attribute(node, "href");
        if (!href) {
            return node;
        }
        if (href->empty() || (*href)[0] != '#') {
            throw SoapFormatError("SOAP: nieobsługiwane odwołanie href=\"" + *href + "\"");
        }
        xmlNode* target = ids.Find(std::string_view(*href).substr(1));
        if (target == nullptr) {
            throw SoapFormatError("SOAP: brak elementu o id=\"" + href->substr(1) + "\"");
        }
        node = target;
    }
    throw SoapFormatError("SOAP: zbyt długi łańcuch odwołań href");
}

std::string XsdTypeName(const xmlNode* node) {
    const auto type = Attribute(node, "type");
    if (!type) {
        return "string";
    }
    const size_t colon = type->find(':');
    return colon == std::string::npos ? *type : type->substr(colon + 1);
}

std::vector<SoapValue> ChildValues(IdIndex& ids, const xmlNode* parent) {
    std::vector<SoapValue> values;
    for (xmlNode* n = parent->children; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) {
            continue;
        }
        xmlNode* value = Resolve(ids, n);
        values.push_back(SoapValue{Str(LocalName(n)), Text(value), XsdTypeName(value)});
    }
    return values;
}

// A SOAP message must not carry a document type declaration (SOAP 1.1 forbids it); the one parse policy refuses it.
DocPtr ParseXml(std::string_view document) {
    try {
        return ParseXmlDocument(std::span(reinterpret_cast<const uint8_t*>(document.data()), document.size()));
    } catch (const XmlError& e) {
        if (std::string_view(e.what()) == kDoctypeRefused) {
            throw SoapFormatError("SOAP: dokument zawiera deklarację DOCTYPE");
        }
        throw SoapFormatError(e.what());
    }
}

xmlNode* FindBody(xmlDoc* doc) {
    xmlNode* root = xmlDocGetRootElement(doc);
    if (!IsElement(root, "Envelope")) {
        throw SoapFormatError("SOAP: brak elementu Envelope");
    }
    xmlNode* body = ChildElement(root, "Body");
    if (body == nullptr) {
        throw SoapFormatError("SOAP: brak elementu Body");
    }
    return body;
}

}  // namespace

const std::string* SoapAnswer::Field(std::string_view name) const {
    for (const SoapValue& f : Fields) {
        if (f.Name == name) {
            return &f.Value;
        }
    }
    return nullptr;
}

std::string SoapActionHeader(std::string_view interfaceNamespace, std::string_view operation) {
    return "\"" + Str(interfaceNamespace) + "#" + Str(operation) + "\"";
}

std::string WriteSoapRequest(std::string_view interfaceNamespace, std::string_view operation,
                             const std::vector<SoapValue>& parameters) {
    Envelope e = NewEnvelope(true);
    xmlNode* op = AddOperation(e, interfaceNamespace, Str(operation));
    AddValues(e, op, parameters);
    return Serialize(e);
}

std::string WriteSoapResult(std::string_view interfaceNamespace, std::string_view operation,
                            std::string_view resultNamespace, std::string_view resultType,
                            const std::vector<SoapValue>& fields, bool multiReference) {
    Envelope e = NewEnvelope(true);
    xmlNode* response = AddOperation(e, interfaceNamespace, Str(operation) + "Response");
    xmlNode* result = nullptr;
    xmlNs* types = nullptr;
    if (multiReference) {
        xmlNode* ret = AddTextChild(response, "return", "");
        xmlNewProp(ret, X("href"), X("#1"));
        result = xmlNewDocNode(e.doc.get(), nullptr, X(Str(resultType).c_str()), nullptr);
        xmlAddChild(e.body, result);
        types = xmlNewNs(result, X(Str(resultNamespace).c_str()), X("NS2"));
        xmlSetNs(result, types);
        xmlNewProp(result, X("id"), X("1"));
    } else {
        result = AddTextChild(response, "return", "");
        types = xmlNewNs(result, X(Str(resultNamespace).c_str()), X("NS2"));
    }
    xmlNewNsProp(result, e.xsi, X("type"), X(("NS2:" + Str(resultType)).c_str()));
    AddValues(e, result, fields);
    return Serialize(e);
}

std::string WriteSoapNoResult(std::string_view interfaceNamespace, std::string_view operation) {
    Envelope e = NewEnvelope(true);
    AddOperation(e, interfaceNamespace, Str(operation) + "Response");
    return Serialize(e);
}

std::string WriteSoapFault(std::string_view faultCode, std::string_view faultString) {
    Envelope e = NewEnvelope(false);
    xmlNode* fault = xmlNewChild(e.body, e.env, X("Fault"), nullptr);
    AddTextChild(fault, "faultcode", Str(faultCode));
    AddTextChild(fault, "faultstring", Str(faultString));
    return Serialize(e);
}

SoapAnswer ParseSoapAnswer(std::string_view document) {
    DocPtr doc = ParseXml(document);
    xmlNode* body = FindBody(doc.get());
    SoapAnswer answer;

    if (xmlNode* fault = ChildElement(body, "Fault")) {
        answer.kind = SoapAnswer::Kind::Fault;
        if (xmlNode* code = ChildElement(fault, "faultcode")) {
            answer.FaultCode = Text(code);
        }
        if (xmlNode* text = ChildElement(fault, "faultstring")) {
            answer.FaultString = Text(text);
        }
        return answer;
    }

    // The call's answer is the body entry named "<operation>Response"; multi-reference values stand beside it.
    xmlNode* response = nullptr;
    for (xmlNode* n = body->children; n != nullptr && response == nullptr; n = n->next) {
        if (n->type == XML_ELEMENT_NODE && LocalName(n).ends_with("Response")) {
            response = n;
        }
    }
    for (xmlNode* n = body->children; n != nullptr && response == nullptr; n = n->next) {
        if (n->type == XML_ELEMENT_NODE && !Attribute(n, "id")) {
            response = n;
        }
    }
    if (response == nullptr) {
        return answer;  // an empty body: no result
    }
    xmlNode* ret = ChildElement(response, "return");
    if (ret == nullptr) {
        return answer;
    }
    IdIndex ids(body);
    xmlNode* result = Resolve(ids, ret);
    if (const auto nil = Attribute(result, "nil"); nil && (*nil == "true" || *nil == "1")) {
        return answer;
    }
    answer.kind = SoapAnswer::Kind::Result;
    answer.Fields = ChildValues(ids, result);
    return answer;
}

SoapCall ParseSoapRequest(std::string_view document) {
    DocPtr doc = ParseXml(document);
    xmlNode* body = FindBody(doc.get());
    xmlNode* op = nullptr;
    for (xmlNode* n = body->children; n != nullptr && op == nullptr; n = n->next) {
        if (n->type == XML_ELEMENT_NODE && !Attribute(n, "id")) {
            op = n;
        }
    }
    if (op == nullptr) {
        throw SoapFormatError("SOAP: brak elementu operacji");
    }
    SoapCall call;
    call.Namespace = op->ns != nullptr && op->ns->href != nullptr ? reinterpret_cast<const char*>(op->ns->href) : "";
    call.Operation = Str(LocalName(op));
    IdIndex ids(body);
    call.Parameters = ChildValues(ids, op);
    return call;
}

std::string FindWsdlAddress(std::string_view wsdl, std::string_view service, std::string_view port) {
    DocPtr doc = ParseXml(wsdl);
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!IsElement(root, "definitions")) {
        throw SoapFormatError("WSDL: brak elementu definitions");
    }
    for (xmlNode* s = root->children; s != nullptr; s = s->next) {
        if (!IsElement(s, "service") || Attribute(s, "name") != Str(service)) {
            continue;
        }
        for (xmlNode* p = s->children; p != nullptr; p = p->next) {
            if (!IsElement(p, "port") || Attribute(p, "name") != Str(port)) {
                continue;
            }
            if (xmlNode* address = ChildElement(p, "address")) {
                if (auto location = Attribute(address, "location")) {
                    return *location;
                }
            }
        }
    }
    throw SoapFormatError("WSDL: brak adresu usługi " + Str(service) + ", port " + Str(port));
}

}  // namespace revanto
