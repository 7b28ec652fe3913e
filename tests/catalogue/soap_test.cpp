/*
 * Tests the SOAP layer used to talk to the catalogue web service. It covers writing and reading
 * rpc/encoded requests, and reading answers in inline, default-namespace and multi-reference
 * (href/id) layouts, along with faults and declared encodings. Every writer is checked by reading
 * its output back through the matching parser. Documents that are not answers, that carry a
 * DOCTYPE, or whose href chains dangle, leave the document, loop or run past fifteen steps must
 * raise SoapFormatError with a fixed text. The file ends with a WSDL lookup that finds the
 * endpoint by service name and port name.
 */
#include "catalogue/soap_envelope.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalogue/web_service.h"

namespace revanto {
namespace {

using Kind = SoapAnswer::Kind;

// Six parameters in the order the service takes them. The values contain no XML special
// characters, so they appear verbatim in the written request and can be searched for as plain
// text.
const std::vector<SoapValue> kListParameters = {{"AccessKey", "{KEY}"}, {"CustomerID", "1234567890"},
                                                {"HID", "ABCD"},        {"App", "Korvena.exe"},
                                                {"Folder", "F00D"},     {"RunKey", "run"}};

// ---------------------------------------------------------------------------------------------------------------
// Requests

TEST(SoapRequest, ActionHeaderCarriesTheNamespaceAndOperationInQuotes) {
    // The header value is the namespace, then '#', then the operation, wrapped in literal double
    // quotes.
    EXPECT_EQ(SoapActionHeader(kServiceNamespace, "getProductReleaseHistory"),
              "\"urn:interface-IwsBELMORA_public#getProductReleaseHistory\"");
    EXPECT_EQ(SoapActionHeader(kServiceNamespace, "updatesGetList"),
              "\"urn:interface-IwsBELMORA_public#updatesGetList\"");
}

TEST(SoapRequest, OperationElementInTheInterfaceNamespaceWithTypedParametersInOrder) {
    const std::string xml = WriteSoapRequest(kServiceNamespace, "updatesGetList", kListParameters);

    // The envelope must declare the SOAP encoding style, which marks the request as rpc/encoded.
    EXPECT_NE(xml.find("SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\""), std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<NS1:updatesGetList xmlns:NS1=\"urn:interface-IwsBELMORA_public\">"), std::string::npos)
        << xml;
    // Each parameter must be found at a strictly greater offset than the one before. The first can
    // never sit at 0, because the envelope comes first, so starting from 0 still proves the order.
    size_t previous = 0;
    for (const SoapValue& p : kListParameters) {
        const size_t at = xml.find("<" + p.Name + " xsi:type=\"xsd:string\">" + p.Value + "</" + p.Name + ">");
        ASSERT_NE(at, std::string::npos) << p.Name << "\n" << xml;
        EXPECT_GT(at, previous) << p.Name << " out of order";
        previous = at;
    }

    // Reading the written request back must give the same namespace, operation and parameter list,
    // with the order kept.
    const SoapCall call = ParseSoapRequest(xml);
    EXPECT_EQ(call.Namespace, kServiceNamespace);
    EXPECT_EQ(call.Operation, "updatesGetList");
    EXPECT_EQ(call.Parameters, kListParameters);
}

TEST(SoapRequest, ValuesAreEscapedAndComeBackUnchanged) {
    // Covers all five XML special characters, non-ASCII text and an empty value. The empty value
    // must come back as a present parameter with "", not be dropped.
    const std::vector<SoapValue> parameters = {{"AccessKey", "a&b<c>\"d'"},
                                               {"ProductSygn", "Belmora_Kadry%Ł1% zażółć"},
                                               {"Empty", ""}};
    const std::string xml = WriteSoapRequest(kServiceNamespace, "getProductReleaseHistory", parameters);
    // Only the escaping of &, < and > is checked in the output; quotes in text content may be
    // written either way, as long as they read back unchanged.
    EXPECT_NE(xml.find("a&amp;b&lt;c&gt;"), std::string::npos) << xml;
    EXPECT_EQ(ParseSoapRequest(xml).Parameters, parameters);
}

// ---------------------------------------------------------------------------------------------------------------
// Answers, as rpc/encoded servers write them

struct AnswerCase {
    const char* name;
    std::string document;
    Kind kind;
    // Compared as plain name and text pairs, so the type carried in SoapValue does not enter these
    // cases.
    std::vector<std::pair<std::string, std::string>> fields;  // expected names and texts
};

// The prefix parameter lets a case use another prefix than SOAP-ENV for the envelope namespace.
// The xsi and xsd declarations let typed attributes inside `body` resolve.
std::string Envelope(const std::string& body, const std::string& prefix = "SOAP-ENV") {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<" + prefix + ":Envelope xmlns:" + prefix +
           "=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><" +
           prefix + ":Body>" + body + "</" + prefix + ":Body></" + prefix + ":Envelope>";
}

// Three typed result fields. XMLData holds encoded text, which the parser must return as written
// and not decode.
const std::string kFields =
    "<Success xsi:type=\"xsd:boolean\">true</Success><ResultMSG xsi:type=\"xsd:string\"></ResultMSG>"
    "<XMLData xsi:type=\"xsd:string\">PD94bWw=</XMLData>";
const std::vector<std::pair<std::string, std::string>> kExpected = {
    {"Success", "true"}, {"ResultMSG", ""}, {"XMLData", "PD94bWw="}};

class SoapAnswerTable : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(SoapAnswerTable, Reads) {
    const AnswerCase& c = GetParam();
    const SoapAnswer answer = ParseSoapAnswer(c.document);
    ASSERT_EQ(answer.kind, c.kind);
    std::vector<std::pair<std::string, std::string>> fields;
    // Reduced to pairs so that any difference in the typed member of SoapValue cannot fail these
    // cases.
    for (const SoapValue& f : answer.Fields) {
        fields.emplace_back(f.Name, f.Value);
    }
    EXPECT_EQ(fields, c.fields);
}

// The cases read the result wherever it sits: a multi-reference value after or before the
// response, inline with any prefix, or with default namespaces. A field can itself be an href.
// Comments are dropped, CDATA joins the text, and &#13; stays a carriage return. A missing return,
// a nil return and an empty Body each give NoResult, not an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, SoapAnswerTable,
    ::testing::Values(
        AnswerCase{"MultiReferenceAfterTheResponse",
                   Envelope("<NS1:updatesGetListResponse xmlns:NS1=\"urn:interface-IwsBELMORA_public\">"
                            "<return href=\"#1\"/></NS1:updatesGetListResponse>"
                            "<NS2:TuGCResult id=\"1\" xsi:type=\"NS2:TuGCResult\" xmlns:NS2=\"urn:interface\">" +
                            kFields + "</NS2:TuGCResult>"),
                   Kind::Result, kExpected},
        AnswerCase{"MultiReferenceBeforeTheResponse",
                   Envelope("<q:TuGCResult id=\"r7\" xmlns:q=\"urn:interface\">" + kFields +
                            "</q:TuGCResult><m:updatesGetListResponse xmlns:m=\"urn:x\"><m:return href=\"#r7\"/>"
                            "</m:updatesGetListResponse>"),
                   Kind::Result, kExpected},
        AnswerCase{"InlineWithOtherPrefixes",
                   Envelope("<ns:updatesGetListResponse xmlns:ns=\"urn:interface-IwsBELMORA_public\"><return>" +
                                kFields + "</return></ns:updatesGetListResponse>",
                            "soap"),
                   Kind::Result, kExpected},
        AnswerCase{"InlineWithDefaultNamespaces",
                   "<Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\"><Body>"
                   "<r:updatesGetListResponse xmlns:r=\"urn:x\"><return xmlns=\"urn:interface\">"
                   "<Success>1</Success><ResultMSG>x</ResultMSG><XMLData/></return></r:updatesGetListResponse>"
                   "</Body></Envelope>",
                   Kind::Result, {{"Success", "1"}, {"ResultMSG", "x"}, {"XMLData", ""}}},
        AnswerCase{"FieldAsItsOwnMultiReferenceValue",
                   Envelope("<a:getProductReleaseHistoryResponse xmlns:a=\"urn:a\"><return href=\"#1\"/>"
                            "</a:getProductReleaseHistoryResponse><b:TcpGetDocumentResult id=\"1\" xmlns:b=\"urn:b\">"
                            "<Success>false</Success><ResultMSG href=\"#2\"/><PDF/></b:TcpGetDocumentResult>"
                            "<ResultMSG id=\"2\" xsi:type=\"xsd:string\">Brak &amp; koniec</ResultMSG>"),
                   Kind::Result, {{"Success", "false"}, {"ResultMSG", "Brak & koniec"}, {"PDF", ""}}},
        AnswerCase{"CdataCommentsAndCarriageReturnsKept",
                   Envelope("<a:xResponse xmlns:a=\"urn:a\"><return><XMLData>AAAA&#13;\n<!-- c --><![CDATA[BBBB]]>"
                            "</XMLData></return></a:xResponse>"),
                   Kind::Result, {{"XMLData", "AAAA\r\nBBBB"}}},
        AnswerCase{"NoReturnElement",
                   Envelope("<a:updatesGetListResponse xmlns:a=\"urn:a\"></a:updatesGetListResponse>"),
                   Kind::NoResult, {}},
        AnswerCase{"NilReturn",
                   Envelope("<a:updatesGetListResponse xmlns:a=\"urn:a\"><return xsi:nil=\"true\"/>"
                            "</a:updatesGetListResponse>"),
                   Kind::NoResult, {}},
        AnswerCase{"EmptyBody", Envelope(""), Kind::NoResult, {}}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// The faultcode is kept as written, prefix included, while the faultstring has its entities
// unescaped.
TEST(SoapAnswer, FaultGivesItsCodeAndText) {
    const SoapAnswer answer = ParseSoapAnswer(Envelope(
        "<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode><faultstring>Access violation at &lt;0x1&gt;"
        "</faultstring><detail/></SOAP-ENV:Fault>"));
    EXPECT_EQ(answer.kind, Kind::Fault);
    EXPECT_EQ(answer.FaultCode, "SOAP-ENV:Server");
    EXPECT_EQ(answer.FaultString, "Access violation at <0x1>");
}

TEST(SoapAnswer, DeclaredEncodingIsHonoured) {
    // "Błąd" in Windows-1250: B, 0xB3, 0xB9, d.
    const std::string document = "<?xml version=\"1.0\" encoding=\"windows-1250\"?>"
                                 "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Body>"
                                 "<a:xResponse xmlns:a=\"urn:a\"><return><ResultMSG>B\xB3\xB9"
                                 "d</ResultMSG></return></a:xResponse></e:Body></e:Envelope>";
    // The parser must honour the encoding declared in the XML prolog and hand back the text as
    // UTF-8.
    const SoapAnswer answer = ParseSoapAnswer(document);
    // Field returns a pointer that is null when no field has that name, so it is checked before
    // being dereferenced.
    ASSERT_NE(answer.Field("ResultMSG"), nullptr);
    EXPECT_EQ(*answer.Field("ResultMSG"), "Błąd");
}

// Each field carries a type, and the comparison below includes it. The "\r\n" inside the PDF value
// must survive both the multi-reference and the inline form.
TEST(SoapAnswer, WrittenResultsAndFaultsReadBack) {
    const std::vector<SoapValue> fields = {
        {"Success", "true", "boolean"}, {"ResultMSG", "żółw & <kot>", "string"}, {"PDF", "JVBERi0=\r\nAA==", "string"}};
    for (const bool multiReference : {true, false}) {
        const std::string xml = WriteSoapResult(kServiceNamespace, "getProductReleaseHistory", kResultNamespace,
                                                "TcpGetDocumentResult", fields, multiReference);
        // href attributes must appear only in the multi-reference form, which shows that the flag
        // actually changes the layout.
        EXPECT_EQ(xml.find("href=") != std::string::npos, multiReference) << xml;
        const SoapAnswer answer = ParseSoapAnswer(xml);
        EXPECT_EQ(answer.kind, Kind::Result);
        EXPECT_EQ(answer.Fields, fields) << xml;
    }
    EXPECT_EQ(ParseSoapAnswer(WriteSoapNoResult(kServiceNamespace, "updatesGetList")).kind, Kind::NoResult);
    // A fault written here must read back as Kind::Fault with its non-ASCII text unchanged.
    const SoapAnswer fault = ParseSoapAnswer(WriteSoapFault("SOAP-ENV:Client", "Zła operacja"));
    EXPECT_EQ(fault.kind, Kind::Fault);
    EXPECT_EQ(fault.FaultString, "Zła operacja");
}

// Each document must be refused with SoapFormatError and never read as NoResult. The last three
// are an href to an id that is absent, an href that is not "#id", and a value whose href points
// back to its own id.
TEST(SoapAnswer, DocumentsThatAreNoAnswerAreRefused) {
    const std::string refused[] = {
        "",
        "not xml at all",
        "<Envelope><Body>",  // cut short
        "<Something/>",
        "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"/>",  // no Body
        Envelope("<a:xResponse xmlns:a=\"urn:a\"><return href=\"#9\"/></a:xResponse>"),  // dangling reference
        Envelope("<a:xResponse xmlns:a=\"urn:a\"><return href=\"http://elsewhere/x\"/></a:xResponse>"),
        Envelope("<a:xResponse xmlns:a=\"urn:a\"><return href=\"#1\"/></a:xResponse><b id=\"1\" href=\"#1\"/>"),
    };
    for (const std::string& document : refused) {
        EXPECT_THROW(ParseSoapAnswer(document), SoapFormatError) << document;
    }
}

// A TCP listener on 127.0.0.1 that counts the connections made to it.
class Listener {
public:
    // The socket is non-blocking so that accept in Contacted returns at once when nobody
    // connected. Binding to port 0 lets the kernel pick a free port, and getsockname then reads
    // that port back.
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(fd_, 8);
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { close(fd_); }
    int Port() const { return port_; }
    // The kernel completes a TCP connection into the listen backlog without any accept, so a fetch
    // made while parsing leaves a pending connection here for accept to find.
    bool Contacted() const {
        const int client = accept(fd_, nullptr, nullptr);
        if (client >= 0) {
            close(client);
            return true;
        }
        return false;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Four DOCTYPE documents: an entity read from a local file, an entity fetched over the network, an
// external DTD, and nested entities. The nested ones would grow 10 characters to 80 for b, 720 for
// c, and 2160 for the three uses of c. Every document must be refused by its DOCTYPE before any of
// this happens.
TEST(SoapAnswer, ExternalEntitiesAreNeitherExpandedNorFetched) {
    const std::filesystem::path secret = std::filesystem::temp_directory_path() / "revanto_soap_secret.txt";
    std::ofstream(secret) << "TOP-SECRET-CONTENT";
    Listener listener;
    const std::string url = "http://127.0.0.1:" + std::to_string(listener.Port()) + "/x";
    const std::string documents[] = {
        "<?xml version=\"1.0\"?><!DOCTYPE e:Envelope [<!ENTITY s SYSTEM \"file://" + secret.string() +
            "\">]>" + Envelope("<a:xResponse xmlns:a=\"urn:a\"><return><ResultMSG>&s;</ResultMSG></return></a:xResponse>"),
        "<?xml version=\"1.0\"?><!DOCTYPE e:Envelope [<!ENTITY n SYSTEM \"" + url + "\">]>" +
            Envelope("<a:xResponse xmlns:a=\"urn:a\"><return><ResultMSG>&n;</ResultMSG></return></a:xResponse>"),
        "<?xml version=\"1.0\"?><!DOCTYPE e:Envelope SYSTEM \"" + url + "\">" + Envelope(""),
        // Entities that multiply: refused before anything grows.
        "<?xml version=\"1.0\"?><!DOCTYPE e [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>" +
            Envelope("<a:xResponse xmlns:a=\"urn:a\"><return><ResultMSG>&c;&c;&c;</ResultMSG></return></a:xResponse>"),
    };
    for (const std::string& document : documents) {
        try {
            const SoapAnswer answer = ParseSoapAnswer(document);
            ADD_FAILURE() << "accepted: " << document;
        } catch (const SoapFormatError& e) {
            // The error must name the DOCTYPE and must never contain the secret file's text, which
            // would show that the entity had been expanded.
            EXPECT_NE(std::string(e.what()).find("DOCTYPE"), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("TOP-SECRET"), std::string::npos);
        }
    }
    // Checked once after all four documents. A single pending connection from any of them fails
    // the test.
    EXPECT_FALSE(listener.Contacted());
    std::filesystem::remove(secret);
}

// ---------------------------------------------------------------------------------------------------------------
// href references of multi-reference values, resolved through one index of the answer's ids: what resolves to what
// (chains, the first element of a repeated id in document order, ids at any depth of the body, ids by local name)
// and what is refused (a missing id, another kind of reference, a chain too long or a loop), as before the index.

struct ReferenceCase {
    // One row. When `error` is empty the document must read as a Result with exactly `fields`;
    // otherwise parsing must throw with exactly that text.
    const char* name;
    std::string document;
    std::vector<std::pair<std::string, std::string>> fields;  // the result's fields when it reads
    std::string error;                                        // the SoapFormatError's text when it is refused
};

// An answer whose return refers to "#<first>", followed by `values` beside the response.
std::string Referring(const std::string& first, const std::string& values) {
    return Envelope("<a:xResponse xmlns:a=\"urn:a\"><return href=\"#" + first + "\"/></a:xResponse>" + values);
}

// A chain of `references` references: return -> c1 -> c2 ... -> c<references>, the last holding the result.
std::string Chain(int references) {
    std::string values;
    for (int i = 1; i < references; ++i) {
        values += "<c id=\"c" + std::to_string(i) + "\" href=\"#c" + std::to_string(i + 1) + "\"/>";
    }
    values += "<T id=\"c" + std::to_string(references) + "\"><Success>true</Success></T>";
    return Referring("c1", values);
}

class SoapReferenceTable : public ::testing::TestWithParam<ReferenceCase> {};

// Either branch can run. When the parse succeeds, the error must be empty; when it throws, the
// exact message is compared, so an unexpected throw also fails.
TEST_P(SoapReferenceTable, Resolves) {
    const ReferenceCase& c = GetParam();
    try {
        const SoapAnswer answer = ParseSoapAnswer(c.document);
        EXPECT_EQ(c.error, "") << "read, though it should be refused";
        EXPECT_EQ(answer.kind, Kind::Result);
        std::vector<std::pair<std::string, std::string>> fields;
        for (const SoapValue& f : answer.Fields) {
            fields.emplace_back(f.Name, f.Value);
        }
        EXPECT_EQ(fields, c.fields);
    } catch (const SoapFormatError& e) {
        EXPECT_EQ(e.what(), c.error);
    }
}

// Beyond chains and missing ids, these cases fix how ids are looked up. Ids are case-sensitive and
// matched by local name whatever their prefix, and character references are decoded first. A
// repeated id resolves to its first element in document order, outer before inner. Ids inside the
// response count, but the Body's own id and ids in the Header do not.
INSTANTIATE_TEST_SUITE_P(
    Cases, SoapReferenceTable,
    ::testing::Values(
        ReferenceCase{"ChainOfThree",
                      Referring("1",
                                "<r id=\"1\" href=\"#2\"/><r id=\"2\" href=\"#3\"/>"
                                "<T id=\"3\"><Success>true</Success></T>"),
                      {{"Success", "true"}}},
        ReferenceCase{"FieldsReferringOnward",
                      Referring("1",
                                "<T id=\"1\"><Success href=\"#s\"/><ResultMSG href=\"#m1\"/></T>"
                                "<m id=\"m1\" href=\"#m2\"/><m id=\"m2\">tekst</m><s id=\"s\">false</s>"),
                      {{"Success", "false"}, {"ResultMSG", "tekst"}}},
        ReferenceCase{"FifteenReferencesAreFollowed", Chain(15), {{"Success", "true"}}},
        ReferenceCase{"SixteenReferencesAreTooMany", Chain(16), {}, "SOAP: zbyt długi łańcuch odwołań href"},
        ReferenceCase{"LoopIsTooLong",
                      Referring("1", "<r id=\"1\" href=\"#2\"/><r id=\"2\" href=\"#1\"/>"),
                      {},
                      "SOAP: zbyt długi łańcuch odwołań href"},
        ReferenceCase{"MissingId",
                      Referring("9", "<T id=\"1\"><Success>true</Success></T>"),
                      {},
                      "SOAP: brak elementu o id=\"9\""},
        ReferenceCase{"MissingIdOfAField",
                      Referring("1", "<T id=\"1\"><Success href=\"#7\"/></T>"),
                      {},
                      "SOAP: brak elementu o id=\"7\""},
        ReferenceCase{"IdsAreCaseSensitive",
                      Referring("a", "<T id=\"A\"><Success>true</Success></T>"),
                      {},
                      "SOAP: brak elementu o id=\"a\""},
        ReferenceCase{"ReferenceElsewhere",
                      Envelope("<a:xResponse xmlns:a=\"urn:a\"><return href=\"http://elsewhere/x#1\"/>"
                               "</a:xResponse><T id=\"1\"/>"),
                      {},
                      "SOAP: nieobsługiwane odwołanie href=\"http://elsewhere/x#1\""},
        ReferenceCase{"EmptyReference",
                      Envelope("<a:xResponse xmlns:a=\"urn:a\"><return href=\"\"/></a:xResponse><T id=\"\"/>"),
                      {},
                      "SOAP: nieobsługiwane odwołanie href=\"\""},
        ReferenceCase{"HashAloneNamesTheEmptyId",
                      Referring("", "<T id=\"\"><Success>empty</Success></T>"),
                      {{"Success", "empty"}}},
        ReferenceCase{"RepeatedIdFirstWins",
                      Referring("1",
                                "<T id=\"1\"><Success>first</Success></T><T id=\"1\"><Success>second</Success>"
                                "</T>"),
                      {{"Success", "first"}}},
        ReferenceCase{"RepeatedIdFirstInDocumentOrderWhateverTheDepth",
                      Referring("1",
                                "<W><X><T id=\"1\"><Success>nested</Success></T></X></W>"
                                "<T id=\"1\"><Success>top</Success></T>"),
                      {{"Success", "nested"}}},
        ReferenceCase{"RepeatedIdOuterBeforeInner",
                      Referring("1", "<T id=\"1\"><Success>outer</Success><U id=\"1\">inner</U></T>"),
                      {{"Success", "outer"}, {"U", "inner"}}},
        ReferenceCase{"IdInsideTheResponse",
                      Envelope("<a:xResponse xmlns:a=\"urn:a\"><return href=\"#1\"/><T id=\"1\"><Success>in</Success>"
                               "</T></a:xResponse>"),
                      {{"Success", "in"}}},
        ReferenceCase{"IdBeforeTheResponseReferringAfterIt",
                      Envelope("<T id=\"1\"><Success href=\"#2\"/></T><a:xResponse xmlns:a=\"urn:a\">"
                               "<return href=\"#1\"/></a:xResponse><s id=\"2\">true</s>"),
                      {{"Success", "true"}}},
        ReferenceCase{"IdByLocalNameWhateverItsPrefix",
                      Referring("1", "<T q:id=\"1\" xmlns:q=\"urn:q\"><Success>prefixed</Success></T>"),
                      {{"Success", "prefixed"}}},
        ReferenceCase{"IdWithACharacterReference",
                      Referring("1", "<T id=\"&#49;\"><Success>ok</Success></T>"),
                      {{"Success", "ok"}}},
        ReferenceCase{"BodyItselfIsNoValue",
                      "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Body id=\"1\">"
                      "<a:xResponse xmlns:a=\"urn:a\"><return href=\"#1\"/></a:xResponse></e:Body></e:Envelope>",
                      {},
                      "SOAP: brak elementu o id=\"1\""},
        ReferenceCase{"HeaderIsOutsideTheBody",
                      "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Header>"
                      "<T id=\"1\"><Success>header</Success></T></e:Header><e:Body><a:xResponse xmlns:a=\"urn:a\">"
                      "<return href=\"#1\"/></a:xResponse></e:Body></e:Envelope>",
                      {},
                      "SOAP: brak elementu o id=\"1\""}),
    [](const ::testing::TestParamInfo<ReferenceCase>& info) { return std::string(info.param.name); });

// Request parameters given by href are resolved the same way as answer fields, and an href with no
// matching id makes the request unreadable.
TEST(SoapRequest, ParametersGivenByReferenceAreResolved) {
    const std::string xml = Envelope(
        "<NS1:getProductReleaseHistory xmlns:NS1=\"urn:interface-IwsBELMORA_public\">"
        "<AccessKey href=\"#k\"/><ProductSygn>Belmora_Kadry%L1%</ProductSygn></NS1:getProductReleaseHistory>"
        "<AccessKey id=\"k\" xsi:type=\"xsd:string\">{KEY}</AccessKey>");
    const SoapCall call = ParseSoapRequest(xml);
    EXPECT_EQ(call.Operation, "getProductReleaseHistory");
    EXPECT_EQ(call.Parameters, (std::vector<SoapValue>{{"AccessKey", "{KEY}"}, {"ProductSygn", "Belmora_Kadry%L1%"}}));
    EXPECT_THROW(ParseSoapRequest(Envelope("<NS1:x xmlns:NS1=\"urn:n\"><A href=\"#none\"/></NS1:x>")), SoapFormatError);
}

// Many references in one answer: every field comes back, each from its own value element (the benchmark
// bench/soap_href_bench measures that this takes time in proportion to the number of references).
TEST(SoapAnswer, ManyReferencesResolveEachToItsOwnValue) {
    // Fields refer to values in reverse order, so each of the 20000 must resolve to its own
    // element. For example, the first field refers to #v19999 and must read "19999".
    constexpr int kReferences = 20000;
    std::string fields;
    std::string values;
    for (int i = 0; i < kReferences; ++i) {
        fields += "<item href=\"#v" + std::to_string(kReferences - 1 - i) + "\"/>";
        values += "<item id=\"v" + std::to_string(i) + "\">" + std::to_string(i) + "</item>";
    }
    const SoapAnswer answer = ParseSoapAnswer(Referring("r", "<T id=\"r\">" + fields + "</T>" + values));
    ASSERT_EQ(answer.Fields.size(), static_cast<size_t>(kReferences));
    for (int i = 0; i < kReferences; ++i) {
        ASSERT_EQ(answer.Fields[static_cast<size_t>(i)].Value, std::to_string(kReferences - 1 - i)) << i;
    }
}

TEST(Wsdl, AddressOfTheNamedServiceAndPort) {
    const std::string wsdl =
        "<?xml version=\"1.0\"?><definitions xmlns=\"http://schemas.xmlsoap.org/wsdl/\" "
        "xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\">"
        "<service name=\"Other\"><port name=\"IwsBELMORA_publicPort\"><soap:address location=\"https://wrong\"/>"
        "</port></service>"
        "<service name=\"IwsBELMORA_publicservice\"><port name=\"OtherPort\"><soap:address location=\"https://no\"/>"
        "</port><port name=\"IwsBELMORA_publicPort\"><soap:address location=\"https://h/kvWebservice.dll/soap/x\"/>"
        "</port></service></definitions>";
    // The lookup picks the service by name first and then the port inside it. The matching port
    // name under service "Other" and the other port in the right service are both passed over.
    EXPECT_EQ(FindWsdlAddress(wsdl, kWsdlService, kWsdlPort), "https://h/kvWebservice.dll/soap/x");
    EXPECT_THROW(FindWsdlAddress(wsdl, "Missing", kWsdlPort), SoapFormatError);
    // A document with no service or port at all must throw, not return an empty address.
    EXPECT_THROW(FindWsdlAddress("<x/>", kWsdlService, kWsdlPort), SoapFormatError);
}

}  // namespace
}  // namespace revanto
