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
// Requests

std::string ReadFile(const std::filesystem::path& path) {
    // Reads the whole file into memory, for the catalogue and release-history files, which are
    // sent inside the SOAP answer.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// httplib takes route patterns as regular expressions; our paths are literal.
std::string LiteralPattern(const std::string& path) {
    // Each regex metacharacter gets a backslash: "/a/download.php" becomes "/a/download\.php", so
    // the dot matches only a dot.
    std::string pattern;
    for (char c : path) {
        if (std::strchr(".^$|()[]{}*+?\\", c) != nullptr) {
            pattern += '\\';
        }
        pattern += c;
    }
    return pattern;
}

// Decodes form-urlencoded text: "+" becomes a space and "%XX" a byte, so "a%2Bb+c" gives "a+b c".
// A "%" not followed by two hex digits, as in "%zz" or a trailing "%4", is kept as it is.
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
    // Splits on "&" and then on the first "=". A field with no "=" gets an empty value, so "a=1&b"
    // gives (a, "1") and (b, ""), and "&&" yields a pair with an empty name.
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

// Returns the first field of that name, or "" when it is absent, so a missing field and an empty
// one look alike.
std::string FormField(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view name) {
    for (const auto& [n, v] : fields) {
        if (n == name) {
            return v;
        }
    }
    return {};
}

// SOAP parameters follow the same rule: the first one of that name, or "" when it is absent.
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
// Caps every block a content provider produces, so memory per answer stays at one block whatever
// the size of the answer or package.
constexpr int64_t kBlock = 64 * 1024;  // the largest piece of a package written at once

}  // namespace

// ---------------------------------------------------------------------------------------------------------------

struct UpdateServer::Impl {
    // Handlers on httplib's threads read the description without a lock; nothing here changes it
    // after construction.
    ServerDescription description;
    httplib::SSLServer server;
    std::filesystem::path recordFolder;
    // Guards recordCount and the record file writes, so concurrent requests get distinct numbers.
    std::mutex recordMutex;
    int recordCount = 0;
    // Set by Bind and read by handlers running on other threads.
    std::atomic<int> port{0};
    std::atomic<bool> running{false};        // Run is in progress
    std::atomic<bool> stopRequested{false};  // Stop was called

    Impl(ServerDescription d, const std::filesystem::path& cert, const std::filesystem::path& key,
         std::filesystem::path record)
        : description(std::move(d)), server(cert.c_str(), key.c_str()), recordFolder(std::move(record)) {}
    // Removes the signed copies made by the description reader; errors are ignored so that
    // destruction never throws.
    ~Impl() {
        if (!description.SignedPackages.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(description.SignedPackages, ignored);
        }
    }

    // Each request is written as its method and path, its headers, a blank line and its body, into
    // 0001.txt, 0002.txt and so on, numbered in arrival order under the mutex.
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

    // Faults go out with HTTP status 500, whatever the code text.
    static void Fault(httplib::Response& res, const std::string& code, const std::string& text) {
        res.status = 500;
        res.set_content(WriteSoapFault(code, text), kXmlType);
    }

    void Answer(httplib::Response& res, const std::string& operation, const char* type, bool success,
                const std::string& message, const char* documentField, const std::string& document) const {
        // Every answer has these three fields in this order; only the result type and the name of
        // the document field (XMLData or PDF) change with the operation.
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
            // A body that is not a SOAP request gets a Client fault before anything else is
            // checked.
            call = ParseSoapRequest(req.body);
        } catch (const std::exception& e) {
            Fault(res, "SOAP-ENV:Client", e.what());
            return;
        }
        std::string action = req.get_header_value("SOAPAction");
        // Quotes around the SOAPAction header are dropped: "\"ns#op\"" becomes ns#op.
        if (action.size() >= 2 && action.front() == '"' && action.back() == '"') {
            action = action.substr(1, action.size() - 2);
        }
        // The call's namespace must be kServiceNamespace, and SOAPAction must be that namespace,
        // "#" and the operation; otherwise the call is refused as unknown.
        if (call.Namespace != kServiceNamespace || action != std::string(kServiceNamespace) + "#" + call.Operation) {
            Fault(res, "SOAP-ENV:Client",
                  "Nieznana operacja: " + call.Namespace + "#" + call.Operation + " (SOAPAction " + action + ")");
            return;
        }
        // The switches are checked in this order: a Fault text wins over NoResult, and NoResult
        // wins over the access key and Success.
        if (!description.Fault.empty()) {
            Fault(res, "SOAP-ENV:Server", description.Fault);
            return;
        }
        if (description.NoResult) {
            res.set_content(WriteSoapNoResult(kServiceNamespace, call.Operation), kXmlType);
            return;
        }
        // A wrong key is refused with a fixed message, and a right key with Success false gets
        // ResultMSG. In both cases the document field is empty.
        const bool keyAccepted = Parameter(call, "AccessKey") == description.AccessKey;
        const char* refusal = "Nieprawidłowy klucz dostępu do usługi aktualizacji.";
        if (call.Operation == "updatesGetList") {
            if (!keyAccepted || !description.Success) {
                Answer(res, call.Operation, "TuGCResult", false, keyAccepted ? description.ResultMSG : refusal,
                       "XMLData", "");
                return;
            }
            // A Catalogue file is sent byte for byte; otherwise the catalogue is built on each
            // call and names DownloadServer() as the place to fetch packages.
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
            // The first product whose Sygnatura matches exactly is used; an unknown one gets a
            // failed answer, not a fault.
            const auto product = std::find_if(description.Products.begin(), description.Products.end(),
                                              [&](const ServedProduct& p) { return p.Sygnatura == sygnatura; });
            if (product == description.Products.end()) {
                Answer(res, call.Operation, "TcpGetDocumentResult", false,
                       "Brak historii zmian produktu " + sygnatura + ".", "PDF", "");
                return;
            }
            // Without a ReleaseHistory file, a small PDF titled with the Sygnatura is generated.
            const std::string pdf = product->ReleaseHistory.empty()
                                        ? MakeReleaseHistoryPdf("Historia zmian: " + sygnatura)
                                        : ReadFile(product->ReleaseHistory);
            Answer(res, call.Operation, "TcpGetDocumentResult", true, "", "PDF", EncodeBase64(pdf, 76));
        } else {
            // Any other operation with the right namespace and a matching SOAPAction still gets a
            // Client fault.
            Fault(res, "SOAP-ENV:Client", "Nieznana operacja: " + call.Operation);
        }
    }

    // The SOAP answer that `res` holds, as the description shapes it: padded with blanks to AnswerSize, followed by
    // blanks for ever, or sent chunked. The bytes are made as they are sent: an answer of any size costs the server
    // one block of memory.
    void ShapeSoapAnswer(httplib::Response& res) const {
        const ServerDescription& d = description;
        // When no shaping is asked for, the answer stays exactly as HandleSoap set it.
        if (d.AnswerSize < 0 && !d.AnswerEndless && !d.AnswerChunked) {
            return;
        }
        // The document moves into a shared_ptr, so the provider lambdas, which run after this
        // method returns, keep it alive.
        auto document = std::make_shared<const std::string>(std::move(res.body));
        res.body.clear();
        res.headers.erase("Content-Type");  // the provider sets it again
        // Bytes to send: -1 for endless, otherwise AnswerSize, otherwise the document's own length
        // when only chunking is asked for.
        const int64_t total = d.AnswerEndless     ? -1
                              : d.AnswerSize >= 0 ? d.AnswerSize
                                                  : static_cast<int64_t>(document->size());
        // The bytes from `offset`, at most `length`: the document, then blanks.
        auto piece = [document](int64_t offset, int64_t length) {
            // With a 30-byte document, piece(25, 10) gives its last 5 bytes and 5 blanks, and
            // piece(40, 10) gives 10 blanks. AnswerSize 10 sends only the first 10 bytes, cutting
            // the document.
            std::string block;
            const auto size = static_cast<int64_t>(document->size());
            if (offset < size) {
                block =
                    document->substr(static_cast<size_t>(offset), static_cast<size_t>(std::min(length, size - offset)));
            }
            block.append(static_cast<size_t>(length - static_cast<int64_t>(block.size())), ' ');
            return block;
        };
        // Endless and chunked answers, and a total of 0, go through the chunked provider, which
        // ends at total, or never when total is -1.
        if (d.AnswerEndless || d.AnswerChunked || total == 0) {
            res.set_chunked_content_provider(kXmlType, [piece, total](size_t offset, httplib::DataSink& sink) {
                int64_t want = kBlock;
                // Each call sends at most one block from the current offset, trimmed so that the
                // body ends exactly at total.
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
        // Otherwise Content-Length is total and httplib asks for ranges of the body; each call
        // sends at most one block of the asked range.
        res.set_content_provider(
            static_cast<size_t>(total), kXmlType, [piece](size_t offset, size_t length, httplib::DataSink& sink) {
                const std::string block =
                    piece(static_cast<int64_t>(offset), std::min<int64_t>(static_cast<int64_t>(length), kBlock));
                return sink.write(block.data(), block.size());
            });
    }

    void HandleWsdl(const httplib::Request& req, httplib::Response& res) {
        Record(req);
        // The SOAP address names this server's bound port, so Bind must run before the WSDL is
        // served.
        res.set_content(BuildServiceDescription("https://127.0.0.1:" + std::to_string(port.load()) + kSoapPath),
                        kXmlType);
    }

    const ServedProduct* FindPackage(const std::vector<std::pair<std::string, std::string>>& form) const {
        // Sygn arrives Base64-encoded in Windows-1250 and is converted to UTF-8 before it is
        // compared with the description's Sygnatura.
        MemoryStream decoded;
        DecodeBase64(FormField(form, "Sygn"), decoded);
        const std::string sygnatura =
            Cp1250ToUtf8(std::string_view(reinterpret_cast<const char*>(decoded.Data().data()), decoded.Data().size()));
        // All six version fields must equal the product's numbers written in decimal: v_Major "2"
        // matches Major 2, but "02" or a missing field does not. The first matching product is
        // served.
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
        // Action must be kv_GetUpdateFile and App must equal kApp, or the answer is 400; a
        // well-formed request that names no served product gets 404.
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
        // The file is opened once per request and shared by the provider calls, each of which
        // seeks to its own offset.
        auto file = std::make_shared<std::ifstream>(p.File, std::ios::binary);
        const int64_t size = p.Size;
        const DownloadFault fault = p.Fault;
        const int64_t rate = p.TrickleBytesPerSecond;
        // Example: a 100-byte package gives a total of 101 for WrongLength and 100 + OverBytes
        // (1,048,676 by default) for the Over faults; every other fault keeps 100.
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
                // gcount trims the block if the file holds fewer bytes than the measured Size, and
                // clear() resets end-of-file so the next seek works.
                block.resize(static_cast<size_t>(file->gcount()));
                file->clear();
            }
            const int64_t end = offset + static_cast<int64_t>(block.size());
            // WrongBytes flips the byte at size/2 with 0x5A in whichever block holds it; for 100
            // bytes that is byte 50.
            if (fault == DownloadFault::WrongBytes && size / 2 >= offset && size / 2 < end) {
                block[static_cast<size_t>(size / 2 - offset)] ^= 0x5A;
            }
            // The extra zero byte for WrongLength goes right after the package's last byte, and
            // only when the requested length leaves room for it.
            if (fault == DownloadFault::WrongLength && end == size && static_cast<int64_t>(block.size()) < length) {
                block += '\0';
            }
            // The Over faults fill the rest of the block with zeros up to total. For a 100-byte
            // package, read(0, 65536) gives the package and 65,436 zeros, and read(65536, 65536)
            // gives only zeros.
            if (over && end >= size && end < total && static_cast<int64_t>(block.size()) < length) {
                block.append(static_cast<size_t>(std::min(length - static_cast<int64_t>(block.size()), total - end)),
                             '\0');
            }
            return block;
        };

        // These three faults send a chunked body that ends at total; for NoLength the total is the
        // package size.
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
                                     // Each call sends at most one block of the range httplib asks
                                     // for.
                                     int64_t want = std::min<int64_t>(static_cast<int64_t>(length), kBlock);
                                     // For a 100-byte package, the first 50 bytes are sent;
                                     // returning false then drops the connection with the
                                     // announced Content-Length unmet.
                                     if (fault == DownloadFault::Cut) {
                                         // Half of the body, then the connection goes down.
                                         if (static_cast<int64_t>(offset) >= size / 2) {
                                             return false;
                                         }
                                         want = std::min<int64_t>(want, size / 2 - static_cast<int64_t>(offset));
                                     }
                                     // A rate of 1024 gives 102 bytes every 100 ms; a rate under
                                     // 10 still sends one byte per step.
                                     if (fault == DownloadFault::Trickle) {
                                         // A tenth of the rate every 100 ms.
                                         want = std::min<int64_t>(want, std::max<int64_t>(1, rate / 10));
                                         std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                         if (!sink.is_writable()) {
                                             return false;
                                         }
                                     }
                                     const std::string block = read(static_cast<int64_t>(offset), want);
                                     // An empty block, which comes when the file holds fewer bytes
                                     // than its measured Size, ends the transfer.
                                     return !block.empty() && sink.write(block.data(), block.size());
                                 });
    }
};

UpdateServer::UpdateServer(ServerDescription description, const std::filesystem::path& certificateFile,
                           const std::filesystem::path& keyFile, const std::filesystem::path& recordFolder)
    : impl_(std::make_unique<Impl>(std::move(description), certificateFile, keyFile, recordFolder)) {
    // A certificate or key that cannot be used leaves the server invalid, and that is reported
    // here rather than at Run.
    if (!impl_->server.is_valid()) {
        throw std::runtime_error("cannot use the certificate " + certificateFile.string() + " with the key " +
                                 keyFile.string());
    }
    if (!recordFolder.empty()) {
        std::filesystem::create_directories(recordFolder);
    }
    // The handlers capture the raw Impl pointer; the httplib server that calls them lives inside
    // Impl, so they never outlive it.
    Impl* impl = impl_.get();
    impl->server.Post(LiteralPattern(kSoapPath), [impl](const httplib::Request& req, httplib::Response& res) {
        impl->HandleSoap(req, res);
        // Shaping runs after HandleSoap on every SOAP answer, faults included.
        impl->ShapeSoapAnswer(res);
    });
    impl->server.Get(LiteralPattern(kWsdlPath),
                     [impl](const httplib::Request& req, httplib::Response& res) { impl->HandleWsdl(req, res); });
    impl->server.Post(LiteralPattern(impl->description.DownloadAction),
                      [impl](const httplib::Request& req, httplib::Response& res) { impl->HandleDownload(req, res); });
    // An exception from any handler, such as an unreadable catalogue file, becomes a SOAP Server
    // fault with status 500, on the download and WSDL routes too.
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
    // Stops the server before Impl and the handlers that point into it are destroyed.
    Stop();
}

int UpdateServer::Bind(int port) {
    if (port == 0) {
        // Port 0 asks the system for any free port; only the loopback address is ever bound.
        port = impl_->server.bind_to_any_port("127.0.0.1");
        if (port < 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
    } else if (!impl_->server.bind_to_port("127.0.0.1", port)) {
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
    }
    // Stored for the catalogue's download address and the WSDL's SOAP address.
    impl_->port = port;
    return port;
}

bool UpdateServer::Run() {
    // httplib's stop() acts only on a server that is already listening, so a Stop that comes just before the
    // listening starts would be lost. Each side announces itself before it looks at the other: either Run sees the
    // stop, or Stop sees Run and waits until the server listens.
    impl_->running = true;
    // If Stop came first, Run returns true without ever listening.
    bool served = true;
    if (!impl_->stopRequested) {
        served = impl_->server.listen_after_bind();
    }
    impl_->running = false;
    return served;
}

void UpdateServer::Stop() {
    impl_->stopRequested = true;
    // Waits only while Run has announced itself but is not listening yet. If Run has not started,
    // it will see stopRequested and return, and once listen returns running is false again, so the
    // loop cannot spin for ever.
    while (impl_->running && !impl_->server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    impl_->server.stop();
}

}  // namespace revanto
