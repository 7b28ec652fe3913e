/*
 * Obtains the update catalogue, either from the web service (then storing it scrambled in a
 * database cache) or from that cache when the internet is off, and parses it into the download
 * server's address and a list of update entries handed to SelectUpdates. XML helpers over libxml2
 * find direct child elements by prefixed name, gather text recursively and throw XmlError naming
 * the element and its parent. CatalogueStage holds the identity, the cipher and the document for
 * one run; ObtainCatalogue wraps it so that any error other than EKvException is logged with its
 * class name and replaced by the general no-catalogue message.
 */
#include "catalogue/catalogue.h"

#include <cxxabi.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <typeinfo>
#include <vector>

#include "catalogue/base64.h"
#include "catalogue/web_service.h"
#include "env/bridge.h"
#include "env/ciphers.h"
#include "env/default_secrets.h"
#include "env/installation.h"
#include "env/kv_exception.h"
#include "env/statements.h"
#include "platform/codepage.h"
#include "platform/log_sink.h"
#include "platform/proxy_config.h"
#include "platform/settings_store.h"
#include "platform/stream.h"
#include "platform/text.h"

namespace revanto {

// ---------------------------------------------------------------------------------------------------------------
// XML

namespace {

void AppendText(const xmlNode* node, std::string& out) {
    // Recursion concatenates the text of nested elements in document order, so an element with
    // child elements returns all their text run together.
    for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
        switch (child->type) {
            case XML_TEXT_NODE:
            case XML_CDATA_SECTION_NODE:
                out += FromXmlText(child->content);
                break;
            case XML_ELEMENT_NODE:
                AppendText(child, out);
                break;
            default:
                break;  // entity references stay unexpanded; comments and instructions carry no text
        }
    }
}

}  // namespace

std::string XmlNodeName(const xmlNode* node) {
    // Document nodes have no usable name, so error messages that name a parent report them as
    // "#document".
    if (node->type == XML_DOCUMENT_NODE || node->type == XML_HTML_DOCUMENT_NODE) {
        return "#document";
    }
    std::string name = FromXmlText(node->name);
    // A namespaced element is matched as "prefix:Name", so FindElement must be given the prefixed
    // form.
    if (node->type == XML_ELEMENT_NODE && node->ns != nullptr && node->ns->prefix != nullptr) {
        return FromXmlText(node->ns->prefix) + ":" + name;
    }
    return name;
}

std::string XmlElementText(const xmlNode* node) {
    std::string text;
    AppendText(node, text);
    return text;
}

// Only direct children are searched and the first match wins; with required false a missing
// element yields null instead of XmlError.
xmlNode* FindElement(xmlNode* node, std::string_view name, bool required) {
    for (xmlNode* child = node->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE && XmlNodeName(child) == name) {
            return child;
        }
    }
    if (required) {
        throw XmlError("XML: Nie odnaleziono elementu \"" + std::string(name) + "\" w \"" + XmlNodeName(node) + "\"");
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------------------------
// The catalogue document

namespace {

// A strict decimal: an optional sign, then digits only (no blanks), within [min, max].
std::optional<int64_t> ParseDecimal(std::string_view text, int64_t min, int64_t max) {
    // from_chars accepts a leading '-' but not '+', so '+' is stripped by hand; "+-5" is refused
    // because after stripping it would parse as -5.
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text[0] == '-') {
            return std::nullopt;
        }
    }
    int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // ptr != end rejects any trailing character ("12 " or "1.0"), and the range check rejects
    // values such as 4294967296 for an int32 field.
    if (text.empty() || ec != std::errc() || ptr != end || value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

int64_t ReadNumber(xmlNode* entry, const char* name, int64_t min, int64_t max) {
    const std::string text = XmlElementText(FindElement(entry, name, true));
    const std::optional<int64_t> value = ParseDecimal(text, min, max);
    if (!value) {
        throw XmlError("XML: Nieprawidłowa wartość liczbowa \"" + text + "\" elementu \"" + name + "\" w \"" +
                       XmlNodeName(entry) + "\"");
    }
    return *value;
}

int32_t ReadInt32(xmlNode* entry, const char* name) {
    // The range passed to ReadNumber keeps the value within int32, so the cast does not change it.
    return static_cast<int32_t>(
        ReadNumber(entry, name, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

void ParseCatalogue(std::span<const uint8_t> document, TDownloadServer& download, TUpdateCapList& entries) {
    XmlDocument doc = ParseXmlDocument(document);
    xmlNode* root = FindElement(reinterpret_cast<xmlNode*>(doc.get()), kCatalogueRoot, true);

    xmlChar* app = xmlGetProp(root, BAD_CAST "APP");
    // The property is compared as a std::string before xmlFree releases the copy that xmlGetProp
    // returned.
    const bool appMatches = app != nullptr && FromXmlText(app) == kApp;
    xmlFree(app);
    if (!appMatches) {
        throw XmlError(std::string("APP!=") + kApp);
    }

    xmlNode* downloadNode = FindElement(root, "Download", true);
    xmlNode* server = FindElement(downloadNode, "Server", true);
    xmlNode* action = FindElement(downloadNode, "Action", true);
    download.Server = XmlElementText(server);
    download.Action = XmlElementText(action);

    xmlNode* list = FindElement(root, kEntryListElement, true);
    for (xmlNode* child = list->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) {
            continue;  // blanks and comments between the entries
        }
        // The entry is appended before its fields are read, so an XmlError partway through leaves
        // a partly filled entry in `entries`.
        TUpdateCap& cap = *entries.emplace_back(std::make_unique<TUpdateCap>());
        cap.Sygnatura = XmlElementText(FindElement(child, "Sygnatura", true));
        cap.Version.Major = ReadInt32(child, "Major");
        cap.Version.Minor = ReadInt32(child, "Minor");
        cap.Version.Release = ReadInt32(child, "Release");
        cap.Version.Build = ReadInt32(child, "Build");
        cap.WersjaBazy = ReadInt32(child, "DB");
        cap.WersjaLacznika = ReadInt32(child, "Lacznik");
        // Size accepts the whole int64 range, negatives included.
        cap.Size = ReadNumber(child, "Size", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
        // Either form of the same 32 bits: -1 and 4294967295 are one checksum.
        cap.CRC = static_cast<uint32_t>(
            ReadNumber(child, "CRC", std::numeric_limits<int32_t>::min(), std::numeric_limits<uint32_t>::max()));
    }
}

// ---------------------------------------------------------------------------------------------------------------
// The stage

std::string MaskRunKey(std::string_view runKey) {
    // Characters, not bytes: a key with Polish letters is neither cut inside a letter nor made to look longer.
    std::vector<std::string_view> chars;
    // A character is a lead byte plus the continuation bytes (10xxxxxx) that follow it.
    for (size_t i = 0; i < runKey.size();) {
        size_t len = 1;
        while (i + len < runKey.size() && (static_cast<uint8_t>(runKey[i + len]) & 0xC0) == 0x80) {
            ++len;
        }
        chars.push_back(runKey.substr(i, len));
        i += len;
    }
    // Keys of more than eight characters show their first four: a ten-character key prints four
    // characters and six stars, while an eight-character key prints eight stars.
    const size_t shown = chars.size() > 8 ? 4 : 0;
    std::string masked;
    for (size_t i = 0; i < chars.size(); ++i) {
        masked += i < shown ? std::string(chars[i]) : std::string("*");
    }
    return masked;
}

std::string ErrorClassName(const std::exception& error) {
    const std::type_info& type = typeid(error);
    // Plain std::exception and std::runtime_error, as thrown with the internal codes, log as
    // "Exception".
    if (type == typeid(std::exception) || type == typeid(std::runtime_error)) {
        return "Exception";
    }
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                          &std::free);
    // When demangling fails the mangled name is used; the namespace is then cut, so
    // revanto::XmlError logs as "XmlError".
    std::string name = status == 0 && demangled ? demangled.get() : type.name();
    const size_t colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

namespace {

// The ServiceError text for a call that returns no result; the catch around the call only logs it.
inline constexpr const char* kNoResult = "!R";
// The internal errors that the final guard reports with the general message.
inline constexpr const char* kBadCachedDocument = "0x001";
// Thrown as runtime_error text, so ObtainCatalogue logs "Exception==" with the code and the user
// sees kNoCatalogueMessage.
inline constexpr const char* kEmptyDocument = "0x002";

// The cache row's key and document are stored scrambled; the scramble keeps the length, so the key's bytes (the
// identifier's Windows-1250 form, as every workstation writes it) find the same row every time.
QByteArray Scrambled(TMJFEncryption& cipher, const void* data, size_t size) {
    QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
    // An empty input skips the cipher call and yields an empty array.
    if (size > 0) {
        cipher.EncryptBufferToBuffer(data, bytes.data(), size);
    }
    return bytes;
}

QByteArray ScrambledText(TMJFEncryption& cipher, const std::string& text) {
    // Converted to Windows-1250 first, so the bytes scrambled are the same whatever encoding the
    // identifier arrives in.
    const std::string bytes = Utf8ToCp1250(text);
    return Scrambled(cipher, bytes.data(), bytes.size());
}

class CatalogueStage {
public:
    // The identity and the cipher key are read once per stage; the cache password falls back to
    // kDefaultCachePassword.
    explicit CatalogueStage(CatalogueContext& context)
        : ctx_(context),
          identity_(ReadServiceIdentity(context.Settings)),
          cipher_(Utf8ToCp1250(ReadImplementationSetting(context.Settings, "CachePassword", kDefaultCachePassword))) {}

    void Run() {
        // Fetched before branching, so even an online run with KeepCache set fails when no default
        // connection exists.
        Connection& connection = DefaultConnection();
        Log(std::string("InternetOff=") + (ctx_.Options.InternetOff ? "1" : "0"));
        const bool fromService = !ctx_.Options.InternetOff;
        if (fromService) {
            ReadFromService();
            // With KeepCache the fresh document is used but the cache row is left as it was.
            if (!ctx_.Options.KeepCache) {
                EnsureCacheTable(connection);
                WriteCache(connection);
            }
        } else {
            ReadFromCache(connection);
        }
        // An empty stream means the cache had no row or the service's XMLData decoded to nothing.
        if (catalogueStream_.Size() == 0) {
            throw std::runtime_error(kEmptyDocument);
        }

        TUpdateCapList entries;
        try {
            ParseCatalogue(catalogueStream_.Data(), ctx_.Download, entries);
        } catch (const std::exception& e) {
            Log(e.what());
            // A bad document from the service gets the invalid-catalogue message; a bad cached one
            // gets an internal code that ObtainCatalogue turns into the general message.
            if (fromService) {
                throw EKvException(kInvalidCatalogueMessage);
            }
            throw std::runtime_error(kBadCachedDocument);
        }
        // SelectUpdates needs only the parsed entries, so the document's memory is released first.
        catalogueStream_.Clear();  // the document is not needed past this point
        SelectUpdates(entries, ctx_.Installation.Modules, ctx_.Options.Force, ctx_.Log, ctx_.Screen, ctx_.Trace);
    }

private:
    void Log(const std::string& line) { ctx_.Log.WriteLog(line); }

    Connection& DefaultConnection() {
        if (!ctx_.Installation.DefaultConnection) {
            throw DatabaseError("no default database connection");
        }
        return *ctx_.Installation.DefaultConnection;
    }

    void ReadFromCache(Connection& connection) {
        Log("UpdateCapsSource=Database");
        const QByteArray nip = ScrambledText(cipher_, identity_.CustomerID);
        Query query = PrepareStatement(connection, Statement::SelectUpdateCaps);
        // Bound with the same scrambled identifier that WriteCache binds, so the lookup finds the
        // row that WriteCache stored.
        query.BindBlob("nip", nip);
        query.Execute();
        // With no row the stream stays empty and Run then throws kEmptyDocument.
        if (!query.Next()) {
            Log("UpdateCaps:RecordCount=0");
            return;
        }
        const QByteArray data = query.Blob(0);
        query.Finish();
        std::vector<uint8_t> plain(static_cast<size_t>(data.size()));
        if (!plain.empty()) {
            cipher_.DecryptBufferToBuffer(data.constData(), plain.data(), plain.size());
        }
        catalogueStream_ = MemoryStream(std::move(plain));
    }

    void ReadFromService() {
        const CatalogueOptions& options = ctx_.Options;
        Log("UpdateCapsSource=Internet");
        // The proxy is named in the log only when one is used, so that a direct call logs as before.
        const ServiceSettings service = ReadServiceSettings(ctx_.Settings);
        // The proxy chosen here serves only the log line; the call below reads its settings again.
        if (const ProxyChoice proxy = ChooseProxy(service.Endpoint + kSoapPath, service.Proxy); !proxy.Url.empty()) {
            Log("Proxy: " + DescribeProxy(proxy));
        }
        Log("HID: " + identity_.HID);
        Log("Nip: " + identity_.CustomerID);
        Log("Folder: " + options.Folder);
        // Only the run key is masked; the other identity values are logged in full.
        Log("RunKey: " + MaskRunKey(identity_.RunKey));

        std::unique_ptr<TuGCResult> result;
        try {
            // Any failure while building the proxy or calling it, ServiceError included, is logged
            // and replaced by the service-unreachable message.
            std::unique_ptr<IwsBELMORA_public> proxy = GetServiceProxy(false, "", ReadServiceSettings(ctx_.Settings));
            if (!proxy) {
                throw ServiceError("no service proxy");
            }
            result = proxy->updatesGetList(identity_.AccessKey, identity_.CustomerID, identity_.HID, kApp,
                                           options.Folder, identity_.RunKey);
            if (!result) {
                throw ServiceError(kNoResult);
            }
        } catch (const std::exception& e) {
            Log(std::string("Webservice ERROR: ") + e.what());
            throw EKvException(kServiceUnreachableMessage);
        }
        // A reply that arrived but reports failure passes the service's own message on to the
        // user, outside the catch above.
        if (!result->Success) {
            throw EKvException(result->ResultMSG);
        }
        // DecodeBase64 empties the stream first, so nothing from an earlier read remains.
        DecodeBase64(result->XMLData, catalogueStream_);
    }

    static int64_t CountCacheTables(Connection& connection) {
        Query query = PrepareStatement(connection, Statement::CountUpdateCapsTable);
        query.Execute();
        // A query with no row counts as no table.
        return query.Next() ? query.Int(0) : 0;
    }

    void EnsureCacheTable(Connection& connection) {
        if (CountCacheTables(connection) != 0) {
            Log("UpdateCapsV2=1");
            return;
        }
        Log("UpdateCapsV2=0");
        try {
            PrepareStatement(connection, Statement::CreateUpdateCapsTable).Execute();
        } catch (const DatabaseError&) {
            // Workstations that start together may both find no table: the one that creates it second goes on
            // with the first one's table.
            if (CountCacheTables(connection) != 0) {
                // The table now exists, so the creation error is swallowed and the other
                // workstation's primary key is left in place.
                return;
            }
            throw;
        }
        // Only the workstation that created the table adds the primary key.
        PrepareStatement(connection, Statement::AddUpdateCapsPrimaryKey).Execute();
    }

    // A cache that cannot be written costs only the offline mode of a later run: logged, and the stage goes on.
    void WriteCache(Connection& connection) {
        try {
            const QByteArray nip = ScrambledText(cipher_, identity_.CustomerID);
            const std::vector<uint8_t>& document = catalogueStream_.Data();
            const QByteArray data = Scrambled(cipher_, document.data(), document.size());
            {
                // The old row for this customer is deleted in its own scope, so its query is gone
                // before the insert prepares.
                Query remove = PrepareStatement(connection, Statement::DeleteUpdateCaps);
                remove.BindBlob("nip", nip);
                remove.Execute();
            }
            Query insert = PrepareStatement(connection, Statement::InsertUpdateCaps);
            insert.BindBlob("nip", nip);
            insert.BindBlob("data", data);
            insert.Execute();
            Log("UpdateCapsSource::DBSavedSize/AR=" + std::to_string(data.size()) + "/" +
                std::to_string(insert.RowsAffected()));
        } catch (const std::exception& e) {
            // Any error, database or conversion, is logged and Run goes on with the document
            // already in memory.
            Log(std::string("kv_updatecaps_v2: Exception=") + e.what());
        }
    }

    CatalogueContext& ctx_;
    const ServiceIdentity identity_;
    TMJFEncryption cipher_;
    MemoryStream catalogueStream_;
};

}  // namespace

void ObtainCatalogue(CatalogueContext& context) {
    try {
        CatalogueStage(context).Run();
    } catch (const EKvException&) {
        // An EKvException already carries the message for the user, so it passes through
        // unchanged.
        throw;
    } catch (const std::exception& e) {
        context.Log.WriteLog(ErrorClassName(e) + "==" + e.what());
        throw EKvException(kNoCatalogueMessage);
    }
}

}  // namespace revanto
