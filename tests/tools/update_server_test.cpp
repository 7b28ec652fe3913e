// The local update server's own parts: the description file, the catalogue it builds, the service description
// (WSDL) it serves, the generated PDF, and stopping a server that has not started listening yet.

#include "tools/update_server.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "catalogue/soap_envelope.h"
#include "catalogue/web_service.h"
#include "env/crc32.h"
#include "fixtures/local_update_server.h"
#include "fixtures/package_builder.h"
#include "install/package_signature.h"
#include "platform/https_client.h"
#include "platform/stream.h"
#include "tools/test_ca.h"

namespace revanto {
namespace {

namespace fs = std::filesystem;

// Fixture giving each test its own temporary folder with a three-byte package a.kvu holding "abc".
// The description tests below take their sizes and checksums from this file: Size 3, and a CRC of
// 0x352441C2.
class UpdateServerTest : public ::testing::Test {
protected:
    // The package is written before any test runs, so a description that names File=a.kvu always
    // finds a readable file. It is written in binary mode so that the byte count stays exactly 3.
    void SetUp() override {
        dir_ = testing::NewTempFolder("revanto_srv_");
        std::ofstream(dir_ / "a.kvu", std::ios::binary) << "abc";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Overwrites d.ini on every call, so a test can read several descriptions one after another.
    // The folder is passed as the base, so relative names such as File=a.kvu or SigningKey=k.pem
    // resolve against dir_.
    ServerDescription Read(const std::string& text) {
        std::ofstream(dir_ / "d.ini") << text;
        return ReadServerDescription(dir_ / "d.ini", dir_);
    }

    fs::path dir_;
};

// Entries keep the order of their sections in the file: [Second] comes before [First]. Lines
// starting with ';' or '#' and blank lines are skipped, and each section name becomes the
// product's Label.
TEST_F(UpdateServerTest, DescriptionGivesServiceAndEntriesInOrder) {
    const ServerDescription d = Read(
        "; comment\n[Service]\nAccessKey=K\nServer=pobieranie.example\nAction=/kv/get\nSuccess=false\n"
        "ResultMSG=Nie teraz.\nMultiRef=false\n\n[Second]\nSygnatura=S%L1%\nVersion=1.2.3.4\nDB=7\nLacznik=-1\n"
        "File=a.kvu\nCRC=signed\nMisbehave=no-length\n# comment\n[First]\nVersion=9.0.0.0\nFile=a.kvu\n"
        "Misbehave=trickle\nTrickle=50\n");
    EXPECT_EQ(d.AccessKey, "K");
    EXPECT_EQ(d.DownloadServer, "pobieranie.example");
    EXPECT_EQ(d.DownloadAction, "/kv/get");
    EXPECT_FALSE(d.Success);
    EXPECT_EQ(d.ResultMSG, "Nie teraz.");
    EXPECT_FALSE(d.MultiReference);
    ASSERT_EQ(d.Products.size(), 2u);
    const ServedProduct& p = d.Products[0];
    EXPECT_EQ(p.Label, "Second");
    EXPECT_EQ(p.Sygnatura, "S%L1%");
    EXPECT_EQ(p.Major * 1000 + p.Minor * 100 + p.Release * 10 + p.Build, 1234);
    EXPECT_EQ(p.DB, 7);
    EXPECT_EQ(p.Lacznik, -1);
    // Size and Crc come from the package file on disk, here the three bytes of a.kvu.
    EXPECT_EQ(p.Size, 3);
    EXPECT_EQ(p.Crc, 0x352441C2u);  // CRC-32 of "abc"
    EXPECT_EQ(p.Fault, DownloadFault::NoLength);
    EXPECT_EQ(d.Products[1].Label, "First");
    EXPECT_EQ(d.Products[1].Fault, DownloadFault::Trickle);
    EXPECT_EQ(d.Products[1].TrickleBytesPerSecond, 50);
}

// With a signing key the server serves every package signed, from copies of its own; the files named in the
// description stay as they are.
TEST_F(UpdateServerTest, ASigningKeyServesEveryPackageSigned) {
    // A package is built in memory, written to disk, and a freshly generated key is saved as PEM
    // beside it. The description then names both by relative path.
    const std::vector<uint8_t> package = fixtures::MakePackage({{"uaktualnienie.bpl", fixtures::TextBytes("lib")}});
    WriteFileBytes(dir_ / "p.kvu", package.data(), package.size());
    const PackageSigningKey key = PackageSigningKey::Generate();
    std::ofstream(dir_ / "k.pem") << key.Pem();
    const ServerDescription d = Read("[Service]\nSigningKey=k.pem\n[P]\nVersion=1.0.0.0\nFile=p.kvu\n");
    ASSERT_EQ(d.Products.size(), 1u);
    const ServedProduct& p = d.Products[0];
    // The served file is a separate signed copy, so its path must differ from the one in the
    // description.
    EXPECT_NE(p.File, dir_ / "p.kvu");
    const std::vector<uint8_t> served = ReadFileBytes(p.File);
    const std::vector<PackagePublicKey> trusted{key.PublicKey()};
    EXPECT_EQ(VerifyPackageSignature(served, trusted).Status, SignatureStatus::Valid);
    // Size and Crc describe the signed copy that is actually served, not the unsigned original
    // named in the description.
    EXPECT_EQ(p.Size, static_cast<int64_t>(served.size()));
    EXPECT_EQ(p.Crc, StringCheckSum(std::string_view(reinterpret_cast<const char*>(served.data()), served.size())));
    EXPECT_EQ(ReadFileBytes(dir_ / "p.kvu"), package);
    // The folder holding the signed copies is limited to its owner: no group or other permission
    // bits remain. It is removed explicitly here because TearDown removes only dir_.
    EXPECT_EQ(fs::status(d.SignedPackages).permissions() & fs::perms::all, fs::perms::owner_all);
    fs::remove_all(d.SignedPackages);

    // A SigningKey that names a file which does not exist makes reading the description fail.
    EXPECT_THROW(Read("[Service]\nSigningKey=missing.pem\n[P]\nVersion=1.0.0.0\nFile=p.kvu\n"), DescriptionError);
}

TEST_F(UpdateServerTest, AnswerShapesAndOversizedDownloads) {
    ServerDescription d = Read(
        "[Service]\nAnswerSize=4096\nAnswerChunked=true\n[P]\nVersion=1.2.3.4\nFile=a.kvu\n"
        "Misbehave=over\n[Q]\nVersion=1.2.3.4\nFile=a.kvu\nMisbehave=over-no-length\n"
        "Over=5000000000\n[R]\nVersion=1.2.3.4\nFile=a.kvu\nMisbehave=over-chunked\n");
    // AnswerSize, AnswerChunked and the per-product Misbehave kinds are all read from the same
    // description.
    EXPECT_EQ(d.AnswerSize, 4096);
    EXPECT_FALSE(d.AnswerEndless);
    EXPECT_TRUE(d.AnswerChunked);
    ASSERT_EQ(d.Products.size(), 3u);
    EXPECT_EQ(d.Products[0].Fault, DownloadFault::Over);
    // With Misbehave=over and no Over key, the surplus defaults to 1 << 20 bytes, that is 1048576.
    EXPECT_EQ(d.Products[0].OverBytes, 1 << 20);
    EXPECT_EQ(d.Products[1].Fault, DownloadFault::OverNoLength);
    // An Over of 5000000000 does not fit in 32 bits, so OverBytes has to hold a 64-bit count.
    EXPECT_EQ(d.Products[1].OverBytes, 5000000000);
    EXPECT_EQ(d.Products[2].Fault, DownloadFault::OverChunked);

    // "endless" sets AnswerEndless and leaves AnswerSize at -1. A [Service] section without these
    // keys gives the same -1 with neither flag set.
    d = Read("[Service]\nAnswerSize=endless\n");
    EXPECT_TRUE(d.AnswerEndless);
    EXPECT_EQ(d.AnswerSize, -1);
    EXPECT_FALSE(d.AnswerChunked);
    d = Read("[Service]\n");
    EXPECT_FALSE(d.AnswerEndless);
    EXPECT_EQ(d.AnswerSize, -1);
    EXPECT_FALSE(d.AnswerChunked);
}

TEST_F(UpdateServerTest, DescriptionErrorsNameTheLine) {
    // Each pair is a description text and a fragment its error message must contain. The ":N:"
    // part is the 1-based line of d.ini where the problem lies. A section missing Version or File
    // is reported at its header line. A File that cannot be read has no line number.
    const std::pair<std::string, std::string> cases[] = {
        {"[Service]\nColour=blue\n", ":2: unknown key of [Service]: colour"},
        {"Key=outside\n", ":1: a key outside any section"},
        {"[P]\nVersion=1.2.3\nFile=a.kvu\n", ":2: Version is MAJOR.MINOR.RELEASE.BUILD"},
        {"[P]\nVersion=1.2.3.x\nFile=a.kvu\n", ":2: \"x\" is not a 32-bit integer"},
        {"[Service]\n[P]\nFile=a.kvu\n", ":2: section [P] needs Version and File"},
        {"[P]\nVersion=1.2.3.4\nFile=missing.kvu\n", "cannot read the package"},
        {"[P]\nVersion=1.2.3.4\nFile=a.kvu\nMisbehave=sometimes\n", ":4: Misbehave is one of"},
        {"[Service]\nAction=kv/get\n", ":2: Action is a path"},
        {"[Service]\nAnswerSize=big\n", ":2: AnswerSize is a number of bytes or \"endless\""},
        {"[Service]\nAnswerSize=-1\n", ":2: AnswerSize is a number of bytes"},
        {"[Service]\nAnswerChunked=maybe\n", ":2: \"maybe\" is not true or false"},
        {"[P]\nVersion=1.2.3.4\nFile=a.kvu\nOver=0\n", ":4: Over is a number of bytes"},
        {"[Service\n", ":1: a section name ends"},
    };
    // A description that reads without error is a failure. Otherwise the thrown message must
    // contain the expected fragment.
    for (const auto& [text, message] : cases) {
        try {
            Read(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const DescriptionError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
}

// One product is declared with CRC=signed, and the description asks for the catalogue in
// Windows-1250 rather than UTF-8.
TEST_F(UpdateServerTest, CatalogueInTheDeclaredEncoding) {
    ServerDescription d = Read(
        "[Service]\nEncoding=windows-1250\n[Ś]\nSygnatura=Belmora_Środki%L2%\n"
        "Version=5.2.0.17\nDB=120\nLacznik=3\nFile=a.kvu\nCRC=signed\n");
    // Duplicates the product and gives the copy a CrcText of "17". The catalogue must then show
    // that text verbatim instead of the checksum computed from the file.
    d.Products.push_back(d.Products[0]);
    d.Products[1].CrcText = "17";
    const std::string xml = BuildCatalogueDocument(d, "127.0.0.1:4443");
    EXPECT_NE(xml.find("encoding=\"windows-1250\""), std::string::npos) << xml;
    // The raw document must carry the non-ASCII letter as its single Windows-1250 byte, not as
    // UTF-8.
    EXPECT_NE(xml.find("Belmora_\x8Cr"), std::string::npos) << "Ś in Windows-1250";

    // libxml2 reads the declared encoding and hands content back in UTF-8. That is why the field
    // comparisons below can use the UTF-8 spelling. XML_PARSE_NONET keeps the parser off the
    // network, and the unique_ptr frees the document on every exit path.
    std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc(
        xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_PARSE_NONET), xmlFreeDoc);
    ASSERT_TRUE(doc);
    // Copies a node's text content into a std::string and frees the buffer that libxml2 allocated
    // for it.
    const auto text = [](xmlNode* node) {
        xmlChar* content = xmlNodeGetContent(node);
        std::string result(reinterpret_cast<const char*>(content));
        xmlFree(content);
        return result;
    };
    xmlNode* root = xmlDocGetRootElement(doc.get());
    EXPECT_STREQ(reinterpret_cast<const char*>(root->name), "AppUpdateCaps");
    xmlChar* app = xmlGetProp(root, reinterpret_cast<const xmlChar*>("APP"));
    EXPECT_STREQ(reinterpret_cast<const char*>(app), "Korvena.exe");
    xmlFree(app);
    std::vector<std::string> seen;
    // Walks the root's element children in order, recording their names. Each UpdateCaps entry is
    // flattened to "name=value;" pairs so field order is checked as well as values.
    for (xmlNode* n = xmlFirstElementChild(root); n != nullptr; n = xmlNextElementSibling(n)) {
        seen.push_back(reinterpret_cast<const char*>(n->name));
        if (seen.back() == "UpdateCaps") {
            std::vector<std::string> crcs;
            for (xmlNode* e = xmlFirstElementChild(n); e != nullptr; e = xmlNextElementSibling(e)) {
                std::string fields;
                for (xmlNode* f = xmlFirstElementChild(e); f != nullptr; f = xmlNextElementSibling(f)) {
                    fields += std::string(reinterpret_cast<const char*>(f->name)) + "=" + text(f) + ";";
                }
                crcs.push_back(fields);
            }
            ASSERT_EQ(crcs.size(), 2u);
            // The CRC is printed in decimal: 891568578 is 0x352441C2, the CRC-32 of the three
            // bytes "abc".
            EXPECT_EQ(crcs[0],
                      "Sygnatura=Belmora_Środki%L2%;Major=5;Minor=2;Release=0;Build=17;DB=120;Lacznik=3;Size=3;"
                      "CRC=891568578;");
            EXPECT_NE(crcs[1].find("CRC=17;"), std::string::npos);
        }
        if (seen.back() == "Download") {
            xmlNode* server = xmlFirstElementChild(n);
            ASSERT_NE(server, nullptr);
            // Server echoes the host:port passed to BuildCatalogueDocument. The Action is fixed by
            // the catalogue builder and not taken from the description.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(server->name)) + "=" + text(server),
                      "Server=127.0.0.1:4443");
            xmlNode* action = xmlNextElementSibling(server);
            ASSERT_NE(action, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(action->name)) + "=" + text(action),
                      "Action=/kvupdate/download");
        }
    }
    // Exactly two children, with Download before UpdateCaps.
    EXPECT_EQ(seen, (std::vector<std::string>{"Download", "UpdateCaps"}));
}

// ---------------------------------------------------------------------------------------------------------------
// The service description, read as a SOAP toolkit reads it to make a client: definitions by namespace and name,
// every QName resolved through the namespace declarations in scope where it stands.

constexpr const char* kWsdl = "http://schemas.xmlsoap.org/wsdl/";
constexpr const char* kWsdlSoap = "http://schemas.xmlsoap.org/wsdl/soap/";
constexpr const char* kXsd = "http://www.w3.org/2001/XMLSchema";
constexpr const char* kSoapEncoding = "http://schemas.xmlsoap.org/soap/encoding/";

// A name in its namespace, written {namespace}local.
using QName = std::string;

// Builds the {namespace}local form. For example, the namespace "urn:a" and the name "X" give
// "{urn:a}X".
QName Qualified(const std::string& ns, const std::string& local) {
    return "{" + ns + "}" + local;
}

// A missing attribute and an empty one both come back as "".
std::string Attr(const xmlNode* node, const char* name) {
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    std::string text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return text;
}

// Matches only element nodes whose namespace URI and local name both match. A null node, or an
// element with no namespace, never matches.
bool Is(const xmlNode* node, const char* ns, const char* local) {
    return node != nullptr && node->type == XML_ELEMENT_NODE && node->ns != nullptr &&
           xmlStrEqual(node->ns->href, reinterpret_cast<const xmlChar*>(ns)) &&
           xmlStrEqual(node->name, reinterpret_cast<const xmlChar*>(local));
}

// Looks at direct children only, in document order. Grandchildren are not searched.
std::vector<xmlNode*> Children(const xmlNode* parent, const char* ns, const char* local) {
    std::vector<xmlNode*> found;
    for (xmlNode* c = parent->children; c != nullptr; c = c->next) {
        if (Is(c, ns, local)) {
            found.push_back(c);
        }
    }
    return found;
}

// A count other than one is recorded as a non-fatal failure naming the child and its parent. The
// first match, or nullptr when there is none, is still returned, so callers follow up with
// ASSERT_NE.
xmlNode* OnlyChild(const xmlNode* parent, const char* ns, const char* local) {
    const std::vector<xmlNode*> found = Children(parent, ns, local);
    EXPECT_EQ(found.size(), 1u) << local << " under " << reinterpret_cast<const char*>(parent->name);
    return found.empty() ? nullptr : found[0];
}

// Parses a WSDL document once and indexes its top-level definitions by kind and qualified name. It
// then records every QName reference in the document and which of them fail to resolve. The tests
// query the indexes through Referenced and Resolve.
class ServiceDescriptionReader {
public:
    // XML_PARSE_NOBLANKS drops whitespace-only text between elements. XML_PARSE_NONET forbids
    // network fetches.
    explicit ServiceDescriptionReader(const std::string& text)
        : doc_(xmlReadMemory(text.data(), static_cast<int>(text.size()), "wsdl.xml", nullptr,
                             XML_PARSE_NONET | XML_PARSE_NOBLANKS)) {
        // If parsing fails, or the root is not wsdl:definitions, the constructor returns early.
        // The tables then stay empty, and Parsed() reports false.
        if (doc_ == nullptr) {
            return;
        }
        root_ = xmlDocGetRootElement(doc_);
        if (!Is(root_, kWsdl, "definitions")) {
            return;
        }
        // message, portType, binding and service definitions are named in the document's
        // targetNamespace. A later definition with the same name replaces an earlier one.
        const std::string target = Attr(root_, "targetNamespace");
        for (xmlNode* c = root_->children; c != nullptr; c = c->next) {
            for (const char* kind : {"message", "portType", "binding", "service"}) {
                if (Is(c, kWsdl, kind)) {
                    definitions_[kind][Qualified(target, Attr(c, "name"))] = c;
                }
            }
        }
        // Schema declarations are named in their own schema's targetNamespace. complexType and
        // simpleType share the "type" table, and elements get the "element" table.
        for (xmlNode* types : Children(root_, kWsdl, "types")) {
            for (xmlNode* schema : Children(types, kXsd, "schema")) {
                const std::string schemaTarget = Attr(schema, "targetNamespace");
                for (const char* kind : {"complexType", "simpleType", "element"}) {
                    for (xmlNode* declared : Children(schema, kXsd, kind)) {
                        definitions_[std::string(kind) == "element" ? "element" : "type"]
                                    [Qualified(schemaTarget, Attr(declared, "name"))] = declared;
                    }
                }
            }
        }
        // References are checked only after both indexes are complete, so a reference may point
        // forward in the document.
        CheckReferences(root_);
    }
    // The reader owns doc_ and frees it here. Copying is deleted so two readers never free the
    // same document.
    ~ServiceDescriptionReader() { xmlFreeDoc(doc_); }
    ServiceDescriptionReader(const ServiceDescriptionReader&) = delete;
    ServiceDescriptionReader& operator=(const ServiceDescriptionReader&) = delete;

    // True only when the parse succeeded and the root is wsdl:definitions.
    bool Parsed() const { return Is(root_, kWsdl, "definitions"); }
    xmlNode* Root() const { return root_; }
    // The definition a QName attribute of `node` refers to: a message, portType, binding or type (nullptr when it
    // does not resolve; an XML Schema built-in type gives nullptr too).
    xmlNode* Referenced(const xmlNode* node, const char* attribute, const std::string& kind) const {
        // The attribute is resolved against the namespaces in scope at `node`. The result is then
        // looked up in the table for `kind`. An unknown kind or a name not in the table gives
        // nullptr.
        const std::optional<QName> name = Resolve(node, Attr(node, attribute));
        if (!name) {
            return nullptr;
        }
        const auto table = definitions_.find(kind);
        if (table == definitions_.end()) {
            return nullptr;
        }
        const auto found = table->second.find(*name);
        return found == table->second.end() ? nullptr : found->second;
    }
    std::optional<QName> Resolve(const xmlNode* node, const std::string& text) const {
        // Splits at the first colon. "tns:Foo" uses the prefix tns, while "Foo" has no prefix and
        // resolves through the default namespace in scope. An undeclared prefix or an empty local
        // part gives nullopt.
        const size_t colon = text.find(':');
        const std::string prefix = colon == std::string::npos ? "" : text.substr(0, colon);
        const std::string local = colon == std::string::npos ? text : text.substr(colon + 1);
        const xmlNs* ns = xmlSearchNs(doc_, const_cast<xmlNode*>(node),
                                      prefix.empty() ? nullptr : reinterpret_cast<const xmlChar*>(prefix.c_str()));
        if (ns == nullptr || local.empty()) {
            return std::nullopt;
        }
        return Qualified(reinterpret_cast<const char*>(ns->href), local);
    }
    // Every QName reference of the document ("element@attribute -> {ns}name") and those that do not resolve.
    const std::vector<std::string>& References() const { return references_; }
    const std::vector<std::string>& Unresolved() const { return unresolved_; }

private:
    // Which attributes hold QNames, and what kind of definition each names.
    struct ReferenceRule {
        const char* Ns;
        const char* Element;
        const char* Attribute;
        const char* Kind;
    };
    // Each rule names an element, its namespace, the attribute on it that holds a QName, and the
    // definitions_ table that QName must be found in. The Kind strings must match the table keys
    // used by the constructor.
    static constexpr ReferenceRule kRules[] = {
        {kWsdl, "part", "type", "type"},        {kWsdl, "part", "element", "element"},
        {kWsdl, "input", "message", "message"}, {kWsdl, "output", "message", "message"},
        {kWsdl, "fault", "message", "message"}, {kWsdl, "binding", "type", "portType"},
        {kWsdl, "port", "binding", "binding"},  {kXsd, "element", "type", "type"},
        {kXsd, "element", "ref", "element"},    {kXsd, "attribute", "type", "type"},
        {kXsd, "extension", "base", "type"},    {kXsd, "restriction", "base", "type"},
    };

    // Walks `node` and all of its following siblings, recursing into each element's children, so
    // the whole subtree is visited in document order. Unresolved() therefore lists failures in the
    // order they appear.
    void CheckReferences(xmlNode* node) {
        for (xmlNode* c = node; c != nullptr; c = c->next) {
            if (c->type != XML_ELEMENT_NODE) {
                continue;
            }
            for (const ReferenceRule& rule : kRules) {
                // Only attributes actually present are checked. An absent attribute is not counted
                // as a reference at all.
                if (!Is(c, rule.Ns, rule.Element) ||
                    !xmlHasProp(c, reinterpret_cast<const xmlChar*>(rule.Attribute))) {
                    continue;
                }
                const std::string text = Attr(c, rule.Attribute);
                const std::optional<QName> name = Resolve(c, text);
                // An unresolvable prefix is reported with the raw attribute text. For example,
                // "nsX:TStdResult1" with no declaration for nsX gives: extension@base -> unbound
                // prefix in "nsX:TStdResult1".
                const std::string shown = std::string(rule.Element) + "@" + rule.Attribute + " -> " +
                                          (name ? *name : "unbound prefix in \"" + text + "\"");
                references_.push_back(shown);
                // A type reference into the XML Schema namespace is accepted without lookup only
                // when its local name is in kBuiltInTypes. Any other XML Schema name is looked up
                // in the tables like the rest.
                const bool builtIn = name && std::string(rule.Kind) == "type" &&
                                     name->rfind(Qualified(kXsd, ""), 0) == 0 &&
                                     kBuiltInTypes.count(name->substr(Qualified(kXsd, "").size())) == 1;
                // A built-in type still counts in References(), but it never appears in
                // Unresolved().
                if (!builtIn && Referenced(c, rule.Attribute, rule.Kind) == nullptr) {
                    unresolved_.push_back(shown);
                }
            }
            CheckReferences(c->children);
        }
    }

    // The only XML Schema types accepted as built-in; any other name in that namespace must
    // resolve through the tables.
    inline static const std::set<std::string> kBuiltInTypes = {"string", "boolean", "int", "long", "double",
                                                                 "dateTime", "base64Binary"};
    xmlDoc* doc_;
    xmlNode* root_ = nullptr;
    // Outer key is the kind ("message", "portType", "binding", "service", "type" or "element").
    // Inner key is the {namespace}name of the definition.
    std::map<std::string, std::map<QName, xmlNode*>> definitions_;
    std::vector<std::string> references_;
    std::vector<std::string> unresolved_;
};

// The names of a message's parts and their types.
std::vector<std::pair<std::string, QName>> Parts(const ServiceDescriptionReader& wsdl, const xmlNode* message) {
    // A part that uses element= instead of type= has an empty type attribute. Resolve rejects the
    // empty local name, so that part shows "?".
    std::vector<std::pair<std::string, QName>> parts;
    for (xmlNode* part : Children(message, kWsdl, "part")) {
        parts.emplace_back(Attr(part, "name"), wsdl.Resolve(part, Attr(part, "type")).value_or("?"));
    }
    return parts;
}

// The fields a schema type declares itself, and its base (empty for none).
std::pair<QName, std::vector<std::pair<std::string, QName>>> Fields(const ServiceDescriptionReader& wsdl,
                                                                    const xmlNode* type) {
    // With complexContent, the fields come from its single extension, and the base is that
    // extension's base. Without it, the fields come from the type's own sequences. Inherited
    // fields are not included, and a missing extension gives an empty result.
    QName base;
    const xmlNode* holder = type;
    if (const std::vector<xmlNode*> content = Children(type, kXsd, "complexContent"); !content.empty()) {
        holder = OnlyChild(content[0], kXsd, "extension");
        if (holder == nullptr) {
            return {};
        }
        base = wsdl.Resolve(holder, Attr(holder, "base")).value_or("?");
    }
    std::vector<std::pair<std::string, QName>> fields;
    for (xmlNode* sequence : Children(holder, kXsd, "sequence")) {
        for (xmlNode* element : Children(sequence, kXsd, "element")) {
            fields.emplace_back(Attr(element, "name"), wsdl.Resolve(element, Attr(element, "type")).value_or("?"));
        }
    }
    return {base, fields};
}

TEST(ServiceDescription, DescribesBothOperationsWithEveryReferenceResolved) {
    // The address placed in soap:address is the host and port plus kSoapPath, and it must come
    // back unchanged from the port.
    const std::string address = "https://127.0.0.1:8443" + std::string(kSoapPath);
    const ServiceDescriptionReader wsdl(BuildServiceDescription(address));
    ASSERT_TRUE(wsdl.Parsed());

    EXPECT_TRUE(wsdl.Unresolved().empty()) << ::testing::PrintToString(wsdl.Unresolved());
    // Every kind of reference is there to be resolved: 10 parts, 4 fields and 2 bases of the types, 4 messages of the
    // operations, the port type of the binding and the binding of the port.
    EXPECT_EQ(wsdl.References().size(), 22u) << ::testing::PrintToString(wsdl.References());

    // The result types in urn:interface, each derived type adding its document field after the inherited ones.
    const auto type = [&](const std::string& name) {
        // Finds the message part whose type resolves to the named type in kResultNamespace, then
        // looks that type up. If several parts match, the last one wins. nullptr means no part
        // uses the type or the type is not declared.
        const xmlNode* part = nullptr;
        for (xmlNode* message : Children(wsdl.Root(), kWsdl, "message")) {
            for (xmlNode* p : Children(message, kWsdl, "part")) {
                if (wsdl.Resolve(p, Attr(p, "type")) == Qualified(kResultNamespace, name)) {
                    part = p;
                }
            }
        }
        return part != nullptr ? wsdl.Referenced(part, "type", "type") : nullptr;
    };
    using Fieldset = std::pair<QName, std::vector<std::pair<std::string, QName>>>;
    const QName string = Qualified(kXsd, "string");
    const QName stdResult = Qualified(kResultNamespace, "TStdResult1");
    ASSERT_NE(type("TuGCResult"), nullptr);
    ASSERT_NE(type("TcpGetDocumentResult"), nullptr);
    EXPECT_EQ(Fields(wsdl, type("TuGCResult")), (Fieldset{stdResult, {{"XMLData", string}}}));
    EXPECT_EQ(Fields(wsdl, type("TcpGetDocumentResult")), (Fieldset{stdResult, {{"PDF", string}}}));
    const xmlNode* base = nullptr;
    // The extension's base is looked up in the type table, giving TStdResult1's own declaration.
    for (xmlNode* c : Children(OnlyChild(type("TuGCResult"), kXsd, "complexContent"), kXsd, "extension")) {
        base = wsdl.Referenced(c, "base", "type");
    }
    ASSERT_NE(base, nullptr);
    // The base type has no base of its own, so its QName is "", and it declares Success and
    // ResultMSG.
    EXPECT_EQ(Fields(wsdl, base), (Fieldset{"", {{"Success", Qualified(kXsd, "boolean")}, {"ResultMSG", string}}}));

    // The service, its port and address; the port's binding, rpc over HTTP; the binding's port type.
    const std::vector<xmlNode*> services = Children(wsdl.Root(), kWsdl, "service");
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(Attr(services[0], "name"), kWsdlService);
    const xmlNode* port = OnlyChild(services[0], kWsdl, "port");
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(Attr(port, "name"), kWsdlPort);
    EXPECT_EQ(Attr(OnlyChild(port, kWsdlSoap, "address"), "location"), address);
    const xmlNode* binding = wsdl.Referenced(port, "binding", "binding");
    ASSERT_NE(binding, nullptr);
    const xmlNode* soapBinding = OnlyChild(binding, kWsdlSoap, "binding");
    ASSERT_NE(soapBinding, nullptr);
    EXPECT_EQ(Attr(soapBinding, "style"), "rpc");
    EXPECT_EQ(Attr(soapBinding, "transport"), "http://schemas.xmlsoap.org/soap/http");
    const xmlNode* portType = wsdl.Referenced(binding, "type", "portType");
    ASSERT_NE(portType, nullptr);
    EXPECT_EQ(Attr(portType, "name"), "IwsBELMORA_public");

    // Both operations, as the client calls them.
    struct Operation {
        std::string Name;
        std::vector<std::string> Parameters;
        std::string Result;
    };
    // Listed in the order the port type and binding are expected to declare them. The loop
    // compares abstract[i] and bound[i] by position.
    const Operation operations[] = {
        {"updatesGetList", {"AccessKey", "CustomerID", "HID", "App", "Folder", "RunKey"}, "TuGCResult"},
        {"getProductReleaseHistory", {"AccessKey", "ProductSygn"}, "TcpGetDocumentResult"},
    };
    const std::vector<xmlNode*> abstract = Children(portType, kWsdl, "operation");
    const std::vector<xmlNode*> bound = Children(binding, kWsdl, "operation");
    ASSERT_EQ(abstract.size(), std::size(operations));
    ASSERT_EQ(bound.size(), std::size(operations));
    for (size_t i = 0; i < std::size(operations); ++i) {
        const Operation& op = operations[i];
        SCOPED_TRACE(op.Name);
        EXPECT_EQ(Attr(abstract[i], "name"), op.Name);
        const xmlNode* input = wsdl.Referenced(OnlyChild(abstract[i], kWsdl, "input"), "message", "message");
        const xmlNode* output = wsdl.Referenced(OnlyChild(abstract[i], kWsdl, "output"), "message", "message");
        ASSERT_NE(input, nullptr);
        ASSERT_NE(output, nullptr);
        std::vector<std::pair<std::string, QName>> parameters;
        // Every input parameter is expected to be typed as an XML Schema string.
        for (const std::string& name : op.Parameters) {
            parameters.emplace_back(name, string);
        }
        EXPECT_EQ(Parts(wsdl, input), parameters);
        EXPECT_EQ(Parts(wsdl, output),
                  (std::vector<std::pair<std::string, QName>>{{"return", Qualified(kResultNamespace, op.Result)}}));

        EXPECT_EQ(Attr(bound[i], "name"), op.Name);
        const xmlNode* soapOperation = OnlyChild(bound[i], kWsdlSoap, "operation");
        ASSERT_NE(soapOperation, nullptr);
        // The soapAction is the service namespace, a '#', and the operation name.
        EXPECT_EQ(Attr(soapOperation, "soapAction"), std::string(kServiceNamespace) + "#" + op.Name);
        for (const char* direction : {"input", "output"}) {
            const xmlNode* message = OnlyChild(bound[i], kWsdl, direction);
            ASSERT_NE(message, nullptr) << direction;
            const xmlNode* body = OnlyChild(message, kWsdlSoap, "body");
            ASSERT_NE(body, nullptr) << direction;
            // Both directions must use rpc/encoded bodies in the service namespace.
            EXPECT_EQ(Attr(body, "use"), "encoded") << direction;
            EXPECT_EQ(Attr(body, "encodingStyle"), kSoapEncoding) << direction;
            EXPECT_EQ(Attr(body, "namespace"), kServiceNamespace) << direction;
        }
    }
}

// The reader itself finds what does not resolve: a prefix that is not declared, a name of the wrong namespace.
TEST(ServiceDescription, TheReaderFindsReferencesThatDoNotResolve) {
    // Two references are broken in the generated text, and each replacement must find its target.
    // Dropping the "tns:" prefix makes the binding name resolve through the default namespace,
    // which is the WSDL namespace, where no such binding is defined. "nsX" is never declared.
    std::string text = BuildServiceDescription("https://127.0.0.1:8443" + std::string(kSoapPath));
    const auto replace = [&](const std::string& from, const std::string& to) {
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    };
    replace("binding=\"tns:IwsBELMORA_publicbinding\"", "binding=\"IwsBELMORA_publicbinding\"");
    replace("base=\"ns1:TStdResult1\"", "base=\"nsX:TStdResult1\"");
    const ServiceDescriptionReader wsdl(text);
    ASSERT_TRUE(wsdl.Parsed());
    // Only the two broken references are reported. Their order is document order: the types
    // section comes before the service.
    EXPECT_EQ(wsdl.Unresolved(),
              (std::vector<std::string>{"extension@base -> unbound prefix in \"nsX:TStdResult1\"",
                                        "port@binding -> {http://schemas.xmlsoap.org/wsdl/}IwsBELMORA_publicbinding"}));
}

TEST_F(UpdateServerTest, TheServerServesItsDescriptionWithItsOwnAddress) {
    // One test CA is generated, and its server certificate, key and ca.pem are written under
    // dir_/ca.
    WriteTestCertificates(MakeTestCertificates(1), dir_ / "ca");
    UpdateServer server(Read("[Service]\n"), dir_ / "ca" / "server.pem", dir_ / "ca" / "server.key");
    // Binding to port 0 lets the system pick a free port, and Bind returns it. The address in the
    // served description can be known only after this.
    const int port = server.Bind(0);
    ASSERT_GT(port, 0);
    // Run blocks, so it runs on another thread while this thread fetches the description. The
    // client trusts only the test CA.
    auto run = std::async(std::launch::async, [&server] { return server.Run(); });
    HttpsRequest request;
    request.Method = "GET";
    request.Url = "https://127.0.0.1:" + std::to_string(port) + kWsdlPath;
    HttpsOptions options;
    options.CaFile = (dir_ / "ca" / "ca.pem").string();
    const HttpsResponse answer = HttpsFetch(request, options);
    // Stop is called and the server thread is waited for before checking the answer, so the thread
    // does not outlive `server`.
    server.Stop();
    run.wait();

    EXPECT_EQ(answer.Status, 200);
    EXPECT_EQ(answer.ContentType, "text/xml; charset=utf-8");
    const std::string address = "https://127.0.0.1:" + std::to_string(port) + kSoapPath;
    // The served body must be exactly the description built for the actual bound port.
    // FindWsdlAddress must be able to read that address back out of it.
    EXPECT_EQ(answer.Body, BuildServiceDescription(address));
    EXPECT_EQ(FindWsdlAddress(answer.Body, kWsdlService, kWsdlPort), address);
}

TEST(ReleaseHistoryPdf, CrossReferenceOffsetsPointAtTheirObjects) {
    // The title contains a non-ASCII letter, parentheses and a backslash, to exercise escaping in
    // a PDF literal string.
    const std::string pdf = MakeReleaseHistoryPdf("Historia zmian: Belmora_Środki%L2% (a\\b)");
    ASSERT_EQ(pdf.rfind("%PDF-1.4\n", 0), 0u);
    // In the content stream the non-ASCII letter appears as '?'. The parentheses and backslash are
    // escaped with a backslash.
    EXPECT_NE(pdf.find("(Historia zmian: Belmora_?rodki%L2% \\(a\\\\b\\)) Tj"), std::string::npos) << pdf;
    const size_t startxref = pdf.rfind("startxref\n");
    ASSERT_NE(startxref, std::string::npos);
    // The number after "startxref\n", which is 10 characters, is the byte offset of the xref
    // table.
    const size_t xref = std::stoul(pdf.substr(startxref + 10));
    ASSERT_EQ(pdf.compare(xref, 5, "xref\n"), 0);
    // Entries after "xref\n0 6\n" and the free entry, 20 bytes each.
    const size_t first = pdf.find('\n', xref + 5) + 1 + 20;
    for (int object = 1; object <= 5; ++object) {
        const size_t offset = std::stoul(pdf.substr(first + static_cast<size_t>(object - 1) * 20, 10));
        // Each offset must land on "N 0 obj". For object 3, that is compared over 1 + 6 = 7
        // characters.
        EXPECT_EQ(pdf.compare(offset, std::to_string(object).size() + 6, std::to_string(object) + " 0 obj"), 0)
            << object;
    }
    // The content stream's declared length is its length.
    const size_t length = std::stoul(pdf.substr(pdf.find("/Length ") + 8));
    const size_t stream = pdf.find("stream\n") + 7;
    EXPECT_EQ(pdf.compare(stream + length, 9, "endstream"), 0);
    EXPECT_EQ(pdf.substr(pdf.size() - 6), "%%EOF\n");
}

// The server is bound, so Run has a socket, but Stop is called before Run starts. Run must notice
// the earlier Stop and return true within 30 seconds.
TEST_F(UpdateServerTest, StopBeforeTheServerListensIsNotLost) {
    WriteTestCertificates(MakeTestCertificates(1), dir_ / "ca");
    UpdateServer server(Read("[Service]\n"), dir_ / "ca" / "server.pem", dir_ / "ca" / "server.key");
    EXPECT_GT(server.Bind(0), 0);
    server.Stop();
    auto run = std::async(std::launch::async, [&server] { return server.Run(); });
    const bool ended = run.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // A second Stop ends a Run that missed the first one, so the future's wait on destruction
    // cannot hang the test.
    if (!ended) {
        server.Stop();  // a listening server does stop; lets the test report instead of hanging
    }
    ASSERT_TRUE(ended) << "Run ignored the Stop";
    EXPECT_TRUE(run.get());
}

TEST_F(UpdateServerTest, WrongKeyForTheCertificateIsRefused) {
    // Two independent test CAs, so the server certificate from one and the key from the other do
    // not belong together. Constructing the server with them throws std::runtime_error.
    WriteTestCertificates(MakeTestCertificates(1), dir_ / "one");
    WriteTestCertificates(MakeTestCertificates(1), dir_ / "two");
    EXPECT_THROW(UpdateServer(Read("[Service]\n"), dir_ / "one" / "server.pem", dir_ / "two" / "server.key"),
                 std::runtime_error);
}

}  // namespace
}  // namespace revanto
