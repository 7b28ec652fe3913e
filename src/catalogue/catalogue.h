#pragma once
// The first half of the catalogue stage: the update catalogue "AppUpdateCaps" from the update web service (cached
// in the default database on the way) or, with internet=off, from that cache; parsed into catalogue entries and
// the address of the download server; then handed to the selection.

#include <libxml/tree.h>

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "catalogue/selection.h"
#include "catalogue/xml_document.h"

namespace revanto {

class Bridge;
class LogSink;
class SettingsStore;
struct TInstallation;

// Messages for the user.
inline constexpr const char* kServiceUnreachableMessage = "Nie można nawiązać połączenia z serwerem aktualizacji!";
inline constexpr const char* kInvalidCatalogueMessage = "Serwer uaktualnień zwrócił nieprawidłowe dane!";
inline constexpr const char* kNoCatalogueMessage = "Nie można uzyskać informacji na temat dostępnych aktualizacji!";

// ---------------------------------------------------------------------------------------------------------------
// XML

// The node's name as a DOM names it: "#document" for the document, "prefix:name" or "name" for an element.
std::string XmlNodeName(const xmlNode* node);
// The text of an element: its text and CDATA content, descendants included, in document order. References to
// entities declared by the document contribute nothing (they are never expanded).
std::string XmlElementText(const xmlNode* node);

// The first direct child element of `node` (an element or the document, cast to xmlNode*) whose name equals
// `name` exactly; null when there is none and `required` is not set. Throws XmlError
// "XML: Nie odnaleziono elementu \"<name>\" w \"<node name>\"" when there is none and `required` is set.
xmlNode* FindElement(xmlNode* node, std::string_view name, bool required);

// ---------------------------------------------------------------------------------------------------------------
// The catalogue document

// Where the packages are fetched: the host of the download server and the object path of the request.
struct TDownloadServer {
    std::string Server;
    std::string Action;
};

inline constexpr const char* kCatalogueRoot = "AppUpdateCaps";
inline constexpr const char* kEntryListElement = "UpdateCaps";

// Reads the document: the root "AppUpdateCaps" with APP="Korvena.exe" (exactly), "Download" with "Server" and
// "Action" (stored in `download` as soon as both are read), and the entry list "UpdateCaps": each child element of
// it, whatever its name, is one entry, appended to `entries` before its children "Sygnatura", "Major", "Minor",
// "Release", "Build", "DB", "Lacznik", "Size" and "CRC" are read (found by name, in any order, others ignored).
// Numbers are decimal without blanks: 32-bit signed, Size 64-bit signed, CRC signed or unsigned 32-bit.
// Throws XmlError at the first fault, with the text the log gets ("APP!=Korvena.exe", the missing-element text,
// the parser's reason...).
void ParseCatalogue(std::span<const uint8_t> document, TDownloadServer& download, TUpdateCapList& entries);

// ---------------------------------------------------------------------------------------------------------------
// The stage

// The run options the catalogue stage reads.
struct CatalogueOptions {
    bool InternetOff = false;  // the cached catalogue instead of the service
    bool Force = false;        // every entry of the catalogue applies, newer or not
    std::string Folder;        // the folder identifier sent to the service
    bool KeepCache = false;    // a look that changes nothing: the service's document is not written to the cache
};

// What the catalogue stage works with. The worker builds one per pass; tools build their own.
struct CatalogueContext {
    TInstallation& Installation;  // DefaultConnection (open) for the cache; Modules for the selection
    CatalogueOptions Options;
    // ServiceUrl, CaFile, AccessKey and the identity (CustomerID, HID, RunKey), CachePassword.
    const SettingsStore& Settings;
    LogSink& Log;
    Bridge& Screen;                   // CloseWait and ShowAvailableUpdates at the end of the selection
    TDownloadServer& Download;        // set from the document; read by the downloads
    SelectionTrace* Trace = nullptr;  // filled by the selection when given (tools)
};

// The log form of RunKey: its first four characters and one "*" for each further character when it has more than
// eight, else one "*" per character, so the log tells keys apart without giving one away.
std::string MaskRunKey(std::string_view runKey);

// The class name of an error as the stage logs it: "Exception" for a plain error, else the type's own name
// without its namespace ("DatabaseError", "SettingsError").
std::string ErrorClassName(const std::exception& error);

// ObtainCatalogue: the catalogue from the service (InternetOff not set; the document is cached first, a failed
// cache write is logged and the stage goes on) or from the cache, parsed, and handed to SelectUpdates. Every log
// line goes to `context.Log`. Throws EKvException only: kServiceUnreachableMessage when the call fails or brings
// no result, the service's ResultMSG when it refuses, kInvalidCatalogueMessage for a bad document from the
// service, the selection's kind-3 outcome, and kNoCatalogueMessage for anything else (an empty document, no
// cached row, a bad cached document, a database error), after logging the error's class name, "==" and text.
void ObtainCatalogue(CatalogueContext& context);

}  // namespace revanto
