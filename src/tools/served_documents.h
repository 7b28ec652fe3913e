#pragma once
// The documents the local update server serves, built from its description: the catalogue and the release
// history's PDF.

#include <string>

#include "tools/server_description.h"

namespace revanto {

// The catalogue's CRC text of a product as the description asks for it: the computed CRC unsigned, as a signed
// number ("signed"), or the number given.
std::string CrcText(const ServedProduct& product);

// The catalogue document built from the description: root "AppUpdateCaps" APP="Korvena.exe", "Download" with
// "Server" and "Action", and "UpdateCaps" with one "UpdateCap" per product (Sygnatura, Major, Minor, Release,
// Build, DB, Lacznik, Size, CRC).
std::string BuildCatalogueDocument(const ServerDescription& description, const std::string& downloadServer);

// The service description (WSDL 1.1) of IwsBELMORA_public as a SOAP toolkit reads it to make a client: the result
// types TStdResult1, TuGCResult and TcpGetDocumentResult in "urn:interface" (an XML Schema in the types), a request
// and a response message per operation (parameters in call order, all strings; the result as the part "return"),
// the port type IwsBELMORA_public, the rpc/encoded binding IwsBELMORA_publicbinding with each operation's SOAP
// action, and the service IwsBELMORA_publicservice whose port IwsBELMORA_publicPort is at `soapAddress`. Every
// reference between them is a QName that resolves within the document (or names an XML Schema built-in type).
std::string BuildServiceDescription(const std::string& soapAddress);

// A small valid one-page PDF document whose page shows the title (non-ASCII characters as "?").
std::string MakeReleaseHistoryPdf(const std::string& title);

}  // namespace revanto
