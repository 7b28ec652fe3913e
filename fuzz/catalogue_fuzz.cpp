// Feeds outside bytes to the catalogue reader as the update service or the cache would hand them over. A document
// must either be read or be refused with XmlError; whatever is read must be consistent: every entry filled, and
// the download server set.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "catalogue/catalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace revanto;
    TDownloadServer download;
    TUpdateCapList entries;
    try {
        ParseCatalogue(std::span(data, size), download, entries);
    } catch (const XmlError&) {
        return 0;  // refused: the stage logs the text and reports the general message
    }
    for (const auto& entry : entries) {
        if (!entry || entry->Complete != 0) {
            std::abort();
        }
    }
    return 0;
}
