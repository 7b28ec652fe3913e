#pragma once
// The description file of the local update server: INI text, UTF-8, comments after ";" or "#" at the start of a
// line, relative paths relative to the packages folder. Section [Service] describes the service; every other section
// is one catalogue entry, in file order (the section's name is only a label). See README.md for the keys.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace revanto {

// How the download of one package misbehaves.
enum class DownloadFault {
    None,
    WrongType,          // content type "application/octet-stream"
    TypeWithParameter,  // content type "application/x-compress; charset=binary"
    WrongLength,        // one byte more than the package, Content-Length to match
    WrongBytes,         // the right length, one byte changed
    Cut,                // the full Content-Length announced, the connection closed after half of the body
    Trickle,            // the body sent at TrickleBytesPerSecond
    NoLength,           // chunked, without Content-Length
    // More bytes than the catalogue's Size: the package and then OverBytes zero bytes.
    Over,          // Content-Length announcing them all
    OverNoLength,  // chunked, without Content-Length
    OverChunked,   // chunked, with a Content-Length of the package's size that the body does not keep to
};

struct ServedProduct {
    std::string Label;  // the section name
    std::string Sygnatura;
    int32_t Major = 0, Minor = 0, Release = 0, Build = 0;
    int32_t DB = 0;
    int32_t Lacznik = 0;
    std::filesystem::path File;  // the package
    std::string CrcText;         // CRC as written in the catalogue: "" = computed, unsigned; "signed"; a number
    std::filesystem::path ReleaseHistory;  // the PDF of getProductReleaseHistory; empty: a small generated one
    DownloadFault Fault = DownloadFault::None;
    int64_t TrickleBytesPerSecond = 1024;
    int64_t OverBytes = 1 << 20;  // the bytes that the Over faults send after the package

    // Filled from the file when the description is read.
    int64_t Size = 0;
    uint32_t Crc = 0;
};

struct ServerDescription {
    std::string AccessKey;       // the key the service accepts; default the updater's default key
    std::string DownloadServer;  // Server of the catalogue; empty: 127.0.0.1 and this server's port
    std::string DownloadAction = "/kvupdate/download";  // Action of the catalogue, and the path served for downloads
    bool Success = true;                                // false: every call answered with Success false and ResultMSG
    std::string ResultMSG;
    std::string Fault;                // not empty: every call answered with a SOAP fault of this text
    bool NoResult = false;            // every call answered without a result object
    bool MultiReference = true;       // the result as a multi-reference value (href/id) or inline
    std::filesystem::path Catalogue;  // not empty: this file is the catalogue document, sent as it is
    std::string Encoding = "utf-8";   // the declared encoding of the built catalogue document
    // Every SOAP answer padded with blanks after the document to this many bytes in all (a shorter size cuts the
    // document), made as it is sent and never held whole; -1: the document as it is.
    int64_t AnswerSize = -1;
    bool AnswerEndless = false;  // every SOAP answer followed by blanks for ever (sent chunked)
    bool AnswerChunked = false;  // SOAP answers sent chunked, without Content-Length
    // Not empty: every package is served signed with this private key (PEM), from signed copies in SignedPackages,
    // a private folder of the server removed when it stops.
    std::filesystem::path SigningKey;
    std::filesystem::path SignedPackages;
    std::vector<ServedProduct> Products;
};

// A description file that cannot be read or is wrong; the message names the file and the line.
class DescriptionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads a description file; package files are looked up in `packages` and measured (Size, CRC).
// Throws DescriptionError.
ServerDescription ReadServerDescription(const std::filesystem::path& file, const std::filesystem::path& packages);

}  // namespace revanto
