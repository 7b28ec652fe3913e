#include "tools/update_server.h"

#include <httplib.h>
#include <libxml/tree.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "catalogue/base64.h"
#include "catalogue/soap_envelope.h"
#include "catalogue/web_service.h"
#include "env/crc32.h"
#include "env/default_secrets.h"
#include "install/package_signature.h"
#include "platform/codepage.h"
#include "platform/stream.h"

namespace revanto {

namespace {

// ---------------------------------------------------------------------------------------------------------------
// The description file

std::string Trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

std::string Lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

template <typename T>
std::optional<T> ParseNumber(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<bool> ParseFlag(const std::string& text) {
    const std::string v = Lower(text);
    if (v == "true" || v == "1" || v == "yes") {
        return true;
    }
    if (v == "false" || v == "0" || v == "no") {
        return false;
    }
    return std::nullopt;
}

std::optional<DownloadFault> ParseFault(const std::string& text) {
    static const std::pair<const char*, DownloadFault> kNames[] = {
        {"none", DownloadFault::None},
        {"type", DownloadFault::WrongType},
        {"type-parameter", DownloadFault::TypeWithParameter},
        {"length", DownloadFault::WrongLength},
        {"bytes", DownloadFault::WrongBytes},
        {"cut", DownloadFault::Cut},
        {"trickle", DownloadFault::Trickle},
        {"no-length", DownloadFault::NoLength},
        {"over", DownloadFault::Over},
        {"over-no-length", DownloadFault::OverNoLength},
        {"over-chunked", DownloadFault::OverChunked},
    };
    for (const auto& [name, fault] : kNames) {
        if (Lower(text) == name) {
            return fault;
        }
    }
    return std::nullopt;
}

// Size and CRC-32 of a package, read in pieces so that a large package is never held whole.
void MeasurePackage(ServedProduct& product) {
    std::ifstream in(product.File, std::ios::binary);
    if (!in) {
        throw DescriptionError("cannot read the package " + product.File.string());
    }
    std::vector<char> buffer(1 << 20);
    uint32_t crc = 0;
    int64_t size = 0;
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize n = in.gcount();
        crc = TMJFCRC32::RunningCRC(crc, buffer.data(), static_cast<size_t>(n));
        size += n;
    }
    product.Size = size;
    product.Crc = crc;
}

class DescriptionReader {
public:
    DescriptionReader(const std::filesystem::path& file, const std::filesystem::path& packages)
        : file_(file), packages_(packages) {}

    ServerDescription Read() {
        std::ifstream in(file_, std::ios::binary);
        if (!in) {
            throw DescriptionError(file_.string() + ": cannot be read");
        }
        description_.AccessKey = kDefaultAccessKey;
        std::string line;
        while (std::getline(in, line)) {
            ++lineNumber_;
            const std::string text = Trim(line);
            if (text.empty() || text[0] == ';' || text[0] == '#') {
                continue;
            }
            if (text.front() == '[') {
                if (text.back() != ']') {
                    Fail("a section name ends with \"]\"");
                }
                StartSection(Trim(std::string_view(text).substr(1, text.size() - 2)));
                continue;
            }
            const size_t equals = text.find('=');
            if (equals == std::string::npos) {
                Fail("expected KEY=VALUE");
            }
            SetKey(Lower(Trim(std::string_view(text).substr(0, equals))),
                   Trim(std::string_view(text).substr(equals + 1)));
        }
        FinishProduct();
        if (!description_.SigningKey.empty()) {
            SignPackages();
        }
        return std::move(description_);
    }

private:
    // Serves every package signed with the description's key: signed copies are written to a private folder of the
    // server (the files named in the description are left as they are), and served and measured from there.
    void SignPackages() {
        PackageSigningKey key = [&] {
            try {
                return PackageSigningKey::ReadPemFile(description_.SigningKey);
            } catch (const EPackageKeyError& e) {
                throw DescriptionError(file_.string() + ": SigningKey: " + e.what());
            }
        }();
        std::string folder = (std::filesystem::temp_directory_path() / "kvupdate-server-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) {
            throw DescriptionError("cannot make a folder for the signed packages");
        }
        description_.SignedPackages = folder;
        for (size_t i = 0; i < description_.Products.size(); ++i) {
            ServedProduct& product = description_.Products[i];
            std::vector<uint8_t> signedPackage;
            try {
                signedPackage = SignPackage(ReadFileBytes(product.File), key);
            } catch (const std::exception& e) {
                throw DescriptionError(file_.string() + ": cannot sign " + product.File.string() + ": " + e.what());
            }
            product.File = std::filesystem::path(folder) / (std::to_string(i) + ".kvu");
            WriteFileBytes(product.File, signedPackage.data(), signedPackage.size());
            MeasurePackage(product);
        }
    }

    [[noreturn]] void Fail(const std::string& what) const {
        throw DescriptionError(file_.string() + ":" + std::to_string(lineNumber_) + ": " + what);
    }

    std::filesystem::path Resolve(const std::string& value) const {
        const std::filesystem::path path(value);
        return path.is_absolute() ? path : packages_ / path;
    }

    void StartSection(const std::string& name) {
        FinishProduct();
        if (Lower(name) == "service") {
            inService_ = true;
            return;
        }
        inService_ = false;
        product_ = ServedProduct{};
        product_->Label = name;
        productLine_ = lineNumber_;
        seenVersion_ = false;
    }

    void FinishProduct() {
        if (!product_) {
            return;
        }
        if (product_->File.empty() || !seenVersion_) {
            lineNumber_ = productLine_;
            Fail("section [" + product_->Label + "] needs Version and File");
        }
        try {
            MeasurePackage(*product_);
        } catch (const DescriptionError& e) {
            lineNumber_ = productLine_;
            Fail(e.what());
        }
        description_.Products.push_back(std::move(*product_));
        product_.reset();
    }

    int32_t Int32(const std::string& value) const {
        const auto n = ParseNumber<int32_t>(value);
        if (!n) {
            Fail("\"" + value + "\" is not a 32-bit integer");
        }
        return *n;
    }

    void SetKey(const std::string& key, const std::string& value) {
        if (inService_) {
            SetServiceKey(key, value);
        } else if (product_) {
            SetProductKey(key, value);
        } else {
            Fail("a key outside any section");
        }
    }

    void SetServiceKey(const std::string& key, const std::string& value) {
        ServerDescription& d = description_;
        if (key == "accesskey") {
            d.AccessKey = value;
        } else if (key == "server") {
            d.DownloadServer = value;
        } else if (key == "action") {
            if (value.empty() || value[0] != '/') {
                Fail("Action is a path starting with \"/\"");
            }
            d.DownloadAction = value;
        } else if (key == "success" || key == "noresult" || key == "multiref") {
            const auto flag = ParseFlag(value);
            if (!flag) {
                Fail("\"" + value + "\" is not true or false");
            }
            (key == "success" ? d.Success : key == "noresult" ? d.NoResult : d.MultiReference) = *flag;
        } else if (key == "resultmsg") {
            d.ResultMSG = value;
        } else if (key == "fault") {
            d.Fault = value;
        } else if (key == "catalogue") {
            d.Catalogue = Resolve(value);
        } else if (key == "encoding") {
            d.Encoding = value;
        } else if (key == "answersize") {
            if (Lower(value) == "endless") {
                d.AnswerEndless = true;
                d.AnswerSize = -1;
            } else if (const auto size = ParseNumber<int64_t>(value); size && *size >= 0) {
                d.AnswerSize = *size;
                d.AnswerEndless = false;
            } else {
                Fail("AnswerSize is a number of bytes or \"endless\"");
            }
        } else if (key == "signingkey") {
            d.SigningKey = Resolve(value);
        } else if (key == "answerchunked") {
            const auto flag = ParseFlag(value);
            if (!flag) {
                Fail("\"" + value + "\" is not true or false");
            }
            d.AnswerChunked = *flag;
        } else {
            Fail("unknown key of [Service]: " + key);
        }
    }

    void SetProductKey(const std::string& key, const std::string& value) {
        ServedProduct& p = *product_;
        if (key == "sygnatura") {
            p.Sygnatura = value;
        } else if (key == "version") {
            int32_t parts[4];
            std::string_view rest = value;
            for (int i = 0; i < 4; ++i) {
                const size_t dot = i < 3 ? rest.find('.') : rest.size();
                if (dot == std::string_view::npos) {
                    Fail("Version is MAJOR.MINOR.RELEASE.BUILD");
                }
                parts[i] = Int32(std::string(rest.substr(0, dot)));
                rest = i < 3 ? rest.substr(dot + 1) : std::string_view();
            }
            p.Major = parts[0];
            p.Minor = parts[1];
            p.Release = parts[2];
            p.Build = parts[3];
            seenVersion_ = true;
        } else if (key == "db") {
            p.DB = Int32(value);
        } else if (key == "lacznik") {
            p.Lacznik = Int32(value);
        } else if (key == "file") {
            p.File = Resolve(value);
        } else if (key == "crc") {
            if (Lower(value) != "signed" && !ParseNumber<int64_t>(value)) {
                Fail("CRC is \"signed\" or a number");
            }
            p.CrcText = value;
        } else if (key == "releasehistory") {
            p.ReleaseHistory = Resolve(value);
        } else if (key == "misbehave") {
            const auto fault = ParseFault(value);
            if (!fault) {
                Fail(
                    "Misbehave is one of type, type-parameter, length, bytes, cut, trickle, no-length, over, "
                    "over-no-length, over-chunked");
            }
            p.Fault = *fault;
        } else if (key == "over") {
            const auto bytes = ParseNumber<int64_t>(value);
            if (!bytes || *bytes <= 0) {
                Fail("Over is a number of bytes");
            }
            p.OverBytes = *bytes;
        } else if (key == "trickle") {
            const auto rate = ParseNumber<int64_t>(value);
            if (!rate || *rate <= 0) {
                Fail("Trickle is a number of bytes a second");
            }
            p.TrickleBytesPerSecond = *rate;
        } else {
            Fail("unknown key of a product: " + key);
        }
    }

    std::filesystem::path file_;
    std::filesystem::path packages_;
    ServerDescription description_;
    std::optional<ServedProduct> product_;
    bool inService_ = false;
    bool seenVersion_ = false;
    int lineNumber_ = 0;
    int productLine_ = 0;
};

std::string CrcText(const ServedProduct& p) {
    if (p.CrcText.empty()) {
        return std::to_string(p.Crc);
    }
    if (Lower(p.CrcText) == "signed") {
        return std::to_string(static_cast<int32_t>(p.Crc));
    }
    return p.CrcText;
}

// ---------------------------------------------------------------------------------------------------------------
// Requests

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// httplib takes route patterns as regular expressions; our paths are literal.
std::string LiteralPattern(const std::string& path) {
    std::string pattern;
    for (char c : path) {
        if (std::strchr(".^$|()[]{}*+?\\", c) != nullptr) {
            pattern += '\\';
        }
        pattern += c;
    }
    return pattern;
}

std::string FormDecode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (unsigned value = 0; text[i] == '%' && i + 2 < text.size() &&
                                       std::from_chars(&text[i + 1], &text[i + 3], value, 16).ptr == &text[i + 3]) {
            out += static_cast<char>(value);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The fields of a form body, decoded, by name (the first of each name).
std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view body) {
    std::vector<std::pair<std::string, std::string>> fields;
    while (!body.empty()) {
        const size_t amp = body.find('&');
        const std::string_view field = body.substr(0, amp);
        const size_t equals = field.find('=');
        fields.emplace_back(FormDecode(field.substr(0, equals)),
                            equals == std::string_view::npos ? std::string() : FormDecode(field.substr(equals + 1)));
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    }
    return fields;
}

std::string FormField(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view name) {
    for (const auto& [n, v] : fields) {
        if (n == name) {
            return v;
        }
    }
    return {};
}

std::string Parameter(const SoapCall& call, std::string_view name) {
    for (const SoapValue& p : call.Parameters) {
        if (p.Name == name) {
            return p.Value;
        }
    }
    return {};
}

constexpr const char* kXmlType = "text/xml; charset=utf-8";
constexpr const char* kPackageType = "application/x-compress";
constexpr int64_t kBlock = 64 * 1024;  // the largest piece of a package written at once

}  // namespace

// ---------------------------------------------------------------------------------------------------------------

ServerDescription ReadServerDescription(const std::filesystem::path& file, const std::filesystem::path& packages) {
    return DescriptionReader(file, packages).Read();
}

std::string BuildCatalogueDocument(const ServerDescription& description, const std::string& downloadServer) {
    const auto x = [](const std::string& text) { return reinterpret_cast<const xmlChar*>(text.c_str()); };
    std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc(xmlNewDoc(x("1.0")), xmlFreeDoc);
    xmlNode* root = xmlNewDocNode(doc.get(), nullptr, x("AppUpdateCaps"), nullptr);
    xmlDocSetRootElement(doc.get(), root);
    xmlNewProp(root, x("APP"), x(kApp));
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
    xmlDocDumpFormatMemoryEnc(doc.get(), &text, &size, description.Encoding.c_str(), 1);
    if (text == nullptr) {
        throw std::runtime_error("cannot write the catalogue in the encoding " + description.Encoding);
    }
    std::string result(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
    xmlFree(text);
    return result;
}

std::string MakeReleaseHistoryPdf(const std::string& title) {
    std::string shown;
    for (unsigned char c : title) {
        if (c == '(' || c == ')' || c == '\\') {
            shown += '\\';
            shown += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            shown += static_cast<char>(c);
        } else if ((c & 0xC0) != 0x80) {
            shown += '?';  // one mark per UTF-8 character
        }
    }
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
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
        char line[24];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// ---------------------------------------------------------------------------------------------------------------

struct UpdateServer::Impl {
    ServerDescription description;
    httplib::SSLServer server;
    std::filesystem::path recordFolder;
    std::mutex recordMutex;
    int recordCount = 0;
    std::atomic<int> port{0};
    std::atomic<bool> running{false};        // Run is in progress
    std::atomic<bool> stopRequested{false};  // Stop was called

    Impl(ServerDescription d, const std::filesystem::path& cert, const std::filesystem::path& key,
         std::filesystem::path record)
        : description(std::move(d)), server(cert.c_str(), key.c_str()), recordFolder(std::move(record)) {}
    ~Impl() {
        if (!description.SignedPackages.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(description.SignedPackages, ignored);
        }
    }

    void Record(const httplib::Request& req) {
        if (recordFolder.empty()) {
            return;
        }
        std::lock_guard lock(recordMutex);
        char name[16];
        std::snprintf(name, sizeof name, "%04d.txt", ++recordCount);
        std::ofstream out(recordFolder / name, std::ios::binary);
        out << req.method << " " << req.path << "\r\n";
        for (const auto& [header, value] : req.headers) {
            out << header << ": " << value << "\r\n";
        }
        out << "\r\n" << req.body;
    }

    std::string DownloadServer() const {
        return description.DownloadServer.empty() ? "127.0.0.1:" + std::to_string(port.load())
                                                  : description.DownloadServer;
    }

    static void Fault(httplib::Response& res, const std::string& code, const std::string& text) {
        res.status = 500;
        res.set_content(WriteSoapFault(code, text), kXmlType);
    }

    void Answer(httplib::Response& res, const std::string& operation, const char* type, bool success,
                const std::string& message, const char* documentField, const std::string& document) const {
        std::vector<SoapValue> fields = {{"Success", success ? "true" : "false", "boolean"},
                                         {"ResultMSG", message, "string"},
                                         {documentField, document, "string"}};
        res.set_content(
            WriteSoapResult(kServiceNamespace, operation, kResultNamespace, type, fields, description.MultiReference),
            kXmlType);
    }

    void HandleSoap(const httplib::Request& req, httplib::Response& res) {
        Record(req);
        SoapCall call;
        try {
            call = ParseSoapRequest(req.body);
        } catch (const std::exception& e) {
            Fault(res, "SOAP-ENV:Client", e.what());
            return;
        }
        std::string action = req.get_header_value("SOAPAction");
        if (action.size() >= 2 && action.front() == '"' && action.back() == '"') {
            action = action.substr(1, action.size() - 2);
        }
        if (call.Namespace != kServiceNamespace || action != std::string(kServiceNamespace) + "#" + call.Operation) {
            Fault(res, "SOAP-ENV:Client",
                  "Nieznana operacja: " + call.Namespace + "#" + call.Operation + " (SOAPAction " + action + ")");
            return;
        }
        if (!description.Fault.empty()) {
            Fault(res, "SOAP-ENV:Server", description.Fault);
            return;
        }
        if (description.NoResult) {
            res.set_content(WriteSoapNoResult(kServiceNamespace, call.Operation), kXmlType);
            return;
        }
        const bool keyAccepted = Parameter(call, "AccessKey") == description.AccessKey;
        const char* refusal = "Nieprawidłowy klucz dostępu do usługi aktualizacji.";
        if (call.Operation == "updatesGetList") {
            if (!keyAccepted || !description.Success) {
                Answer(res, call.Operation, "TuGCResult", false, keyAccepted ? description.ResultMSG : refusal,
                       "XMLData", "");
                return;
            }
            const std::string catalogue = description.Catalogue.empty()
                                              ? BuildCatalogueDocument(description, DownloadServer())
                                              : ReadFile(description.Catalogue);
            // Broken into lines as the service sends it, to exercise the client's decoding.
            Answer(res, call.Operation, "TuGCResult", true, "", "XMLData", EncodeBase64(catalogue, 76));
        } else if (call.Operation == "getProductReleaseHistory") {
            if (!keyAccepted || !description.Success) {
                Answer(res, call.Operation, "TcpGetDocumentResult", false,
                       keyAccepted ? description.ResultMSG : refusal, "PDF", "");
                return;
            }
            const std::string sygnatura = Parameter(call, "ProductSygn");
            const auto product = std::find_if(description.Products.begin(), description.Products.end(),
                                              [&](const ServedProduct& p) { return p.Sygnatura == sygnatura; });
            if (product == description.Products.end()) {
                Answer(res, call.Operation, "TcpGetDocumentResult", false,
                       "Brak historii zmian produktu " + sygnatura + ".", "PDF", "");
                return;
            }
            const std::string pdf = product->ReleaseHistory.empty()
                                        ? MakeReleaseHistoryPdf("Historia zmian: " + sygnatura)
                                        : ReadFile(product->ReleaseHistory);
            Answer(res, call.Operation, "TcpGetDocumentResult", true, "", "PDF", EncodeBase64(pdf, 76));
        } else {
            Fault(res, "SOAP-ENV:Client", "Nieznana operacja: " + call.Operation);
        }
    }

    // The SOAP answer that `res` holds, as the description shapes it: padded with blanks to AnswerSize, followed by
    // blanks for ever, or sent chunked. The bytes are made as they are sent: an answer of any size costs the server
    // one block of memory.
    void ShapeSoapAnswer(httplib::Response& res) const {
        const ServerDescription& d = description;
        if (d.AnswerSize < 0 && !d.AnswerEndless && !d.AnswerChunked) {
            return;
        }
        auto document = std::make_shared<const std::string>(std::move(res.body));
        res.body.clear();
        res.headers.erase("Content-Type");  // the provider sets it again
        const int64_t total = d.AnswerEndless     ? -1
                              : d.AnswerSize >= 0 ? d.AnswerSize
                                                  : static_cast<int64_t>(document->size());
        // The bytes from `offset`, at most `length`: the document, then blanks.
        auto piece = [document](int64_t offset, int64_t length) {
            std::string block;
            const auto size = static_cast<int64_t>(document->size());
            if (offset < size) {
                block =
                    document->substr(static_cast<size_t>(offset), static_cast<size_t>(std::min(length, size - offset)));
            }
            block.append(static_cast<size_t>(length - static_cast<int64_t>(block.size())), ' ');
            return block;
        };
        if (d.AnswerEndless || d.AnswerChunked || total == 0) {
            res.set_chunked_content_provider(kXmlType, [piece, total](size_t offset, httplib::DataSink& sink) {
                int64_t want = kBlock;
                if (total >= 0) {
                    if (static_cast<int64_t>(offset) >= total) {
                        sink.done();
                        return true;
                    }
                    want = std::min<int64_t>(want, total - static_cast<int64_t>(offset));
                }
                const std::string block = piece(static_cast<int64_t>(offset), want);
                return sink.write(block.data(), block.size());
            });
            return;
        }
        res.set_content_provider(
            static_cast<size_t>(total), kXmlType, [piece](size_t offset, size_t length, httplib::DataSink& sink) {
                const std::string block =
                    piece(static_cast<int64_t>(offset), std::min<int64_t>(static_cast<int64_t>(length), kBlock));
                return sink.write(block.data(), block.size());
            });
    }

    void HandleWsdl(const httplib::Request& req, httplib::Response& res) {
        Record(req);
        const std::string location = "https://127.0.0.1:" + std::to_string(port.load()) + kSoapPath;
        res.set_content(
            std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                        "<definitions xmlns=\"http://schemas.xmlsoap.org/wsdl/\" "
                        "xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\" name=\"IwsBELMORA_publicservice\" "
                        "targetNamespace=\"http://tempuri.org/\">\n"
                        "  <service name=\"") +
                kWsdlService + "\">\n    <port name=\"" + kWsdlPort +
                "\" binding=\"IwsBELMORA_publicbinding\">\n      <soap:address location=\"" + location +
                "\"/>\n    </port>\n  </service>\n</definitions>\n",
            kXmlType);
    }

    const ServedProduct* FindPackage(const std::vector<std::pair<std::string, std::string>>& form) const {
        MemoryStream decoded;
        DecodeBase64(FormField(form, "Sygn"), decoded);
        const std::string sygnatura =
            Cp1250ToUtf8(std::string_view(reinterpret_cast<const char*>(decoded.Data().data()), decoded.Data().size()));
        for (const ServedProduct& p : description.Products) {
            if (p.Sygnatura == sygnatura && FormField(form, "v_Major") == std::to_string(p.Major) &&
                FormField(form, "v_Minor") == std::to_string(p.Minor) &&
                FormField(form, "v_Release") == std::to_string(p.Release) &&
                FormField(form, "v_Build") == std::to_string(p.Build) &&
                FormField(form, "v_Lacznik") == std::to_string(p.Lacznik) &&
                FormField(form, "v_DB") == std::to_string(p.DB)) {
                return &p;
            }
        }
        return nullptr;
    }

    void HandleDownload(const httplib::Request& req, httplib::Response& res) {
        Record(req);
        const auto form = ParseForm(req.body);
        if (FormField(form, "Action") != "kv_GetUpdateFile" || FormField(form, "App") != kApp) {
            res.status = 400;
            res.set_content("Nieprawidłowe żądanie.", "text/plain; charset=utf-8");
            return;
        }
        const ServedProduct* product = FindPackage(form);
        if (product == nullptr) {
            res.status = 404;
            res.set_content("Nie odnaleziono pliku uaktualnienia.", "text/plain; charset=utf-8");
            return;
        }
        ServePackage(*product, res);
    }

    // The package as the download server sends it: "application/x-compress", Content-Length, the bytes; or one of
    // the faults the description asks for.
    static void ServePackage(const ServedProduct& p, httplib::Response& res) {
        auto file = std::make_shared<std::ifstream>(p.File, std::ios::binary);
        const int64_t size = p.Size;
        const DownloadFault fault = p.Fault;
        const int64_t rate = p.TrickleBytesPerSecond;
        const bool over =
            fault == DownloadFault::Over || fault == DownloadFault::OverNoLength || fault == DownloadFault::OverChunked;
        // The bytes served in all: more than the package for the faults that say so.
        const int64_t total = fault == DownloadFault::WrongLength ? size + 1 : over ? size + p.OverBytes : size;
        // The body as served from `offset`, at most `length` bytes: the package with the faults that change its
        // bytes, for WrongLength one zero byte after it, for the Over faults zero bytes after it up to `total`.
        auto read = [file, size, fault, over, total](int64_t offset, int64_t length) {
            std::string block;
            if (offset < size) {
                block.resize(static_cast<size_t>(std::min(length, size - offset)));
                file->seekg(offset);
                file->read(block.data(), static_cast<std::streamsize>(block.size()));
                block.resize(static_cast<size_t>(file->gcount()));
                file->clear();
            }
            const int64_t end = offset + static_cast<int64_t>(block.size());
            if (fault == DownloadFault::WrongBytes && size / 2 >= offset && size / 2 < end) {
                block[static_cast<size_t>(size / 2 - offset)] ^= 0x5A;
            }
            if (fault == DownloadFault::WrongLength && end == size && static_cast<int64_t>(block.size()) < length) {
                block += '\0';
            }
            if (over && end >= size && end < total && static_cast<int64_t>(block.size()) < length) {
                block.append(static_cast<size_t>(std::min(length - static_cast<int64_t>(block.size()), total - end)),
                             '\0');
            }
            return block;
        };

        if (fault == DownloadFault::NoLength || fault == DownloadFault::OverNoLength ||
            fault == DownloadFault::OverChunked) {
            if (fault == DownloadFault::OverChunked) {
                // A length that the chunked body does not keep to (a client must go by the chunks).
                res.set_header("Content-Length", std::to_string(size));
            }
            res.set_chunked_content_provider(kPackageType, [read, total](size_t offset, httplib::DataSink& sink) {
                if (static_cast<int64_t>(offset) >= total) {
                    sink.done();
                    return true;
                }
                const std::string block = read(static_cast<int64_t>(offset), kBlock);
                return sink.write(block.data(), block.size());
            });
            return;
        }
        const std::string type = fault == DownloadFault::WrongType           ? "application/octet-stream"
                                 : fault == DownloadFault::TypeWithParameter ? "application/x-compress; charset=binary"
                                                                             : kPackageType;
        res.set_content_provider(static_cast<size_t>(total), type,
                                 [read, size, fault, rate](size_t offset, size_t length, httplib::DataSink& sink) {
                                     int64_t want = std::min<int64_t>(static_cast<int64_t>(length), kBlock);
                                     if (fault == DownloadFault::Cut) {
                                         // Half of the body, then the connection goes down.
                                         if (static_cast<int64_t>(offset) >= size / 2) {
                                             return false;
                                         }
                                         want = std::min<int64_t>(want, size / 2 - static_cast<int64_t>(offset));
                                     }
                                     if (fault == DownloadFault::Trickle) {
                                         // A tenth of the rate every 100 ms.
                                         want = std::min<int64_t>(want, std::max<int64_t>(1, rate / 10));
                                         std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                         if (!sink.is_writable()) {
                                             return false;
                                         }
                                     }
                                     const std::string block = read(static_cast<int64_t>(offset), want);
                                     return !block.empty() && sink.write(block.data(), block.size());
                                 });
    }
};

UpdateServer::UpdateServer(ServerDescription description, const std::filesystem::path& certificateFile,
                           const std::filesystem::path& keyFile, const std::filesystem::path& recordFolder)
    : impl_(std::make_unique<Impl>(std::move(description), certificateFile, keyFile, recordFolder)) {
    if (!impl_->server.is_valid()) {
        throw std::runtime_error("cannot use the certificate " + certificateFile.string() + " with the key " +
                                 keyFile.string());
    }
    if (!recordFolder.empty()) {
        std::filesystem::create_directories(recordFolder);
    }
    Impl* impl = impl_.get();
    impl->server.Post(LiteralPattern(kSoapPath), [impl](const httplib::Request& req, httplib::Response& res) {
        impl->HandleSoap(req, res);
        impl->ShapeSoapAnswer(res);
    });
    impl->server.Get(LiteralPattern(kWsdlPath),
                     [impl](const httplib::Request& req, httplib::Response& res) { impl->HandleWsdl(req, res); });
    impl->server.Post(LiteralPattern(impl->description.DownloadAction),
                      [impl](const httplib::Request& req, httplib::Response& res) { impl->HandleDownload(req, res); });
    impl->server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string text = "błąd serwera";
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            text = e.what();
        } catch (...) {
        }
        Impl::Fault(res, "SOAP-ENV:Server", text);
    });
}

UpdateServer::~UpdateServer() {
    Stop();
}

int UpdateServer::Bind(int port) {
    if (port == 0) {
        port = impl_->server.bind_to_any_port("127.0.0.1");
        if (port < 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
    } else if (!impl_->server.bind_to_port("127.0.0.1", port)) {
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
    }
    impl_->port = port;
    return port;
}

bool UpdateServer::Run() {
    // httplib's stop() acts only on a server that is already listening, so a Stop that comes just before the
    // listening starts would be lost. Each side announces itself before it looks at the other: either Run sees the
    // stop, or Stop sees Run and waits until the server listens.
    impl_->running = true;
    bool served = true;
    if (!impl_->stopRequested) {
        served = impl_->server.listen_after_bind();
    }
    impl_->running = false;
    return served;
}

void UpdateServer::Stop() {
    impl_->stopRequested = true;
    while (impl_->running && !impl_->server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    impl_->server.stop();
}

}  // namespace revanto
