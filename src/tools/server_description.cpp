/*
 * Parses the INI-style description file of the local update server into a ServerDescription,
 * checking each key as it is read and failing with the file name and line. DescriptionReader walks
 * the file line by line: a section header closes the previous product section and opens either
 * [Service] or a new product, and each KEY=VALUE line goes to the service or to the open product.
 * A product's package is measured (size and CRC-32, streamed in 1 MiB pieces) when its section
 * closes. Once the whole file is read, a SigningKey makes every package be signed into a temporary
 * folder and measured again from there.
 */
#include "tools/server_description.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "env/crc32.h"
#include "env/default_secrets.h"
#include "install/package_signature.h"
#include "platform/stream.h"
#include "platform/text.h"

namespace revanto {

namespace {

// ---------------------------------------------------------------------------------------------------------------
// The description file

template <typename T>
std::optional<T> ParseNumber(std::string_view text) {
    T value{};
    // The whole text must be a number: "12" gives 12, while "12x", " 12", "+12" and "" give
    // nullopt. The end must reach the end of the text, and from_chars accepts no blank and no sign
    // other than "-".
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// Case-insensitive, so "TRUE", "Yes" and "1" are true; any other word gives nullopt, which callers
// turn into a line error.
std::optional<bool> ParseFlag(const std::string& text) {
    const std::string v = AsciiLower(text);
    if (v == "true" || v == "1" || v == "yes") {
        return true;
    }
    if (v == "false" || v == "0" || v == "no") {
        return false;
    }
    return std::nullopt;
}

// Names are compared case-insensitively; "none" is accepted as well and sets a product back to a
// normal download.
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
        if (AsciiLower(text) == name) {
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
    // One 1 MiB buffer is reused. The CRC is carried from piece to piece through RunningCRC,
    // starting at 0.
    std::vector<char> buffer(1 << 20);
    uint32_t crc = 0;
    int64_t size = 0;
    // The last read comes up short and ends the loop, but the bytes it did get (gcount) are still
    // added to the CRC and the size.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize n = in.gcount();
        crc = TMJFCRC32::RunningCRC(crc, buffer.data(), static_cast<size_t>(n));
        size += n;
    }
    product.Size = size;
    product.Crc = crc;
}

// Holds parse state from line to line: the open product section, whether [Service] is open,
// whether the product has a Version yet, and the current and section-start line numbers used in
// error messages.
class DescriptionReader {
public:
    DescriptionReader(const std::filesystem::path& file, const std::filesystem::path& packages)
        : file_(file), packages_(packages) {}

    ServerDescription Read() {
        std::ifstream in(file_, std::ios::binary);
        if (!in) {
            throw DescriptionError(file_.string() + ": cannot be read");
        }
        // This is set before reading, so a [Service] AccessKey line overrides it; without one the
        // default key is served.
        description_.AccessKey = kDefaultAccessKey;
        std::string line;
        while (std::getline(in, line)) {
            ++lineNumber_;
            // Lines are trimmed first, so an indented "; note" is still a comment and "[Service]
            // " still ends with "]".
            const std::string text(Trim(line));
            if (text.empty() || text[0] == ';' || text[0] == '#') {
                continue;
            }
            if (text.front() == '[') {
                if (text.back() != ']') {
                    Fail("a section name ends with \"]\"");
                }
                // "[ Service ]" gives the name "Service"; "[]" gives an empty label.
                StartSection(std::string(Trim(std::string_view(text).substr(1, text.size() - 2))));
                continue;
            }
            const size_t equals = text.find('=');
            if (equals == std::string::npos) {
                Fail("expected KEY=VALUE");
            }
            SetKey(AsciiLower(Trim(std::string_view(text).substr(0, equals))),
                   std::string(Trim(std::string_view(text).substr(equals + 1))));
        }
        // No header follows the last section, so it is closed here; without this call the last
        // product would be dropped.
        FinishProduct();
        // Signing waits until every product has been read and measured, so the unsigned files are
        // checked first.
        if (!description_.SigningKey.empty()) {
            SignPackages();
        }
        return std::move(description_);
    }

private:
    // Serves every package signed with the description's key: signed copies are written to a private folder of the
    // server (the files named in the description are left as they are), and served and measured from there.
    void SignPackages() {
        // The key is read once for all packages; a key error becomes a DescriptionError that names
        // the description file.
        PackageSigningKey key = [&] {
            try {
                return PackageSigningKey::ReadPemFile(description_.SigningKey);
            } catch (const EPackageKeyError& e) {
                throw DescriptionError(file_.string() + ": SigningKey: " + e.what());
            }
        }();
        // mkdtemp replaces the trailing XXXXXX in place, which is why folder.data() is passed;
        // afterwards folder names the created directory.
        std::string folder = (std::filesystem::temp_directory_path() / "kvupdate-server-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) {
            throw DescriptionError("cannot make a folder for the signed packages");
        }
        // Recorded on the description so the folder and its copies are removed together with the
        // server.
        description_.SignedPackages = folder;
        for (size_t i = 0; i < description_.Products.size(); ++i) {
            ServedProduct& product = description_.Products[i];
            std::vector<uint8_t> signedPackage;
            try {
                signedPackage = SignPackage(ReadFileBytes(product.File), key);
            } catch (const std::exception& e) {
                throw DescriptionError(file_.string() + ": cannot sign " + product.File.string() + ": " + e.what());
            }
            // Copies are named by product index (0.kvu, 1.kvu, ...), so products with the same
            // file name never collide. File now points at the copy, which is measured again
            // because signing changes its size and CRC.
            product.File = std::filesystem::path(folder) / (std::to_string(i) + ".kvu");
            WriteFileBytes(product.File, signedPackage.data(), signedPackage.size());
            MeasurePackage(product);
        }
    }

    // Prefixes the file and the current line, for example "server.ini:12: expected KEY=VALUE".
    [[noreturn]] void Fail(const std::string& what) const {
        throw DescriptionError(file_.string() + ":" + std::to_string(lineNumber_) + ": " + what);
    }

    // A relative value is joined to the packages folder: "a.kvu" with packages "/srv/p" gives
    // "/srv/p/a.kvu"; an absolute path is kept as it is.
    std::filesystem::path Resolve(const std::string& value) const {
        const std::filesystem::path path(value);
        return path.is_absolute() ? path : packages_ / path;
    }

    // Every header first closes the open product. "[service]", in any case, opens the service part
    // and leaves no product open; a repeated [Service] keeps setting the same fields. Any other
    // name starts a product with default fields and remembers its header line for error messages.
    void StartSection(const std::string& name) {
        FinishProduct();
        if (AsciiLower(name) == "service") {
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
        // Version and File are the only keys a product needs. The error is reported at the
        // section's header line, not at the line where the section ended.
        if (product_->File.empty() || !seenVersion_) {
            lineNumber_ = productLine_;
            Fail("section [" + product_->Label + "] needs Version and File");
        }
        // A package that cannot be opened is also reported at the section's header line, by
        // passing the measuring error through Fail.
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

    // Any key before the first section header is rejected.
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
            // The value is also the route the download handler is registered on, so it must start
            // with "/".
            if (value.empty() || value[0] != '/') {
                Fail("Action is a path starting with \"/\"");
            }
            d.DownloadAction = value;
        } else if (key == "success" || key == "noresult" || key == "multiref") {
            // One check of the value serves all three keys; the nested conditional below picks
            // which flag it sets.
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
            // "endless", in any case, sets AnswerSize to -1. A number of 0 or more clears
            // AnswerEndless, so whichever of these lines comes last wins.
            if (AsciiLower(value) == "endless") {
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
            // The value is only checked here and kept as written; any 64-bit number passes,
            // negative ones included.
            if (AsciiLower(value) != "signed" && !ParseNumber<int64_t>(value)) {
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
            // Over and Trickle accept positive numbers only; zero or a negative value is an error.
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

    // The description file is kept for error messages and the packages folder for Resolve.
    std::filesystem::path file_;
    std::filesystem::path packages_;
    ServerDescription description_;
    // Set while a product section is open; the product is moved into Products when its section
    // closes.
    std::optional<ServedProduct> product_;
    bool inService_ = false;
    bool seenVersion_ = false;
    // Lines read so far, counted from 1; FinishProduct sets it back to productLine_ before
    // failing.
    int lineNumber_ = 0;
    int productLine_ = 0;
};

}  // namespace

// Each reader is used once, because Read moves the description out of it.
ServerDescription ReadServerDescription(const std::filesystem::path& file, const std::filesystem::path& packages) {
    return DescriptionReader(file, packages).Read();
}

}  // namespace revanto
