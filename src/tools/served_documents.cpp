#include "tools/served_documents.h"

#include <libxml/tree.h>

#include <cstdio>
#include <sstream>

#include "catalogue/soap_envelope.h"
#include "catalogue/web_service.h"
#include "catalogue/xml_document.h"
#include "platform/codepage.h"
#include "platform/text.h"

namespace revanto {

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

}  // namespace revanto
