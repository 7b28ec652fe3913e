// The download request's form: the signature's encoding, the fields in their order, and values that would change
// the form if they went out as they are.

#include "download/download_request.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "env/installation.h"
#include "env/version_info.h"

namespace revanto {
namespace {

// The fields of a form body as a server splits them: at "&", then at the first "=", "+" read as a blank and
// "%XX" decoded.
std::vector<std::pair<std::string, std::string>> SplitForm(const std::string& body) {
    // Reverses the form encoding: "+" becomes a blank and "%" with two hex digits after it becomes
    // one byte, parsed by std::stoi in base 16; a "%" too close to the end is kept as it is.
    const auto decode = [](const std::string& text) {
        std::string out;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '+') {
                out += ' ';
            } else if (text[i] == '%' && i + 2 < text.size()) {
                out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += text[i];
            }
        }
        return out;
    };
    std::vector<std::pair<std::string, std::string>> fields;
    size_t start = 0;
    // The "<=" lets the loop take the text after the last "&" as a field, even when it is empty.
    // "a=1&b" gives ("a","1") and ("b",""), and an empty body gives one empty field. The loop
    // stops once start moves past the end.
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos) {
            end = body.size();
        }
        const std::string field = body.substr(start, end - start);
        const size_t equals = field.find('=');
        // A field without "=" becomes a name with an empty value, because substr(0, npos) takes
        // the whole field.
        fields.emplace_back(decode(field.substr(0, equals)),
                            equals == std::string::npos ? "" : decode(field.substr(equals + 1)));
        start = end + 1;
    }
    return fields;
}

// Builds an entry with a fresh UpdateCap holding the version and the two numbers that
// BuildRequestBody sends as v_Lacznik and v_DB.
std::unique_ptr<TModul> Item(const std::string& sygnatura, TkvVersionNumber version, int32_t connector,
                             int32_t database) {
    auto item = std::make_unique<TModul>();
    item->Sygnatura = sygnatura;
    item->UpdateCap = std::make_unique<TUpdateCap>();
    item->UpdateCap->Version = version;
    item->UpdateCap->WersjaLacznika = connector;
    item->UpdateCap->WersjaBazy = database;
    return item;
}

// Sets only the four identity fields that go into the form; every other setting keeps its default.
DownloadSettings Identity() {
    DownloadSettings settings;
    settings.CustomerID = "5272645318";
    settings.HID = "0123456789ABCDEF";
    settings.RunKey = "RK-7f3e9a1c";
    settings.Folder = "A91C5E70B2D84F1396E0C7A45B8D21F6";
    return settings;
}

// The cases cover kept "=" padding, every "+" escaped, "/" left alone, letters turned into single
// bytes before encoding, and an empty name giving an empty result.
TEST(EncodeSygnatura, Base64OfTheWindows1250BytesWithPlusEscaped) {
    struct Case {
        const char* text;
        const char* encoded;
    };
    const Case cases[] = {
        {"Belmora_Korvena%L1%", "QmVsbW9yYV9Lb3J2ZW5hJUwxJQ=="},  // "=" padding stays
        {"a?>>", "YT8%2BPg=="},                                   // "+" becomes "%2B"
        {"űďľ", "%2B%2B%2B%2B"},                                  // every "+", not only the first
        {"Kadry?>?", "S2Fkcnk/Pj8="},                             // "/" stays
        {"żółć", "v/Oz5g=="},                                     // one byte per letter (Windows-1250)
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EncodeSygnatura(c.text), c.encoded) << c.text;
    }
}

TEST(BuildRequestBody, FieldsInTheirOrderWithTheEntrysNumbers) {
    // The version's four parts appear in order as v_Major, v_Minor, v_Release and v_Build, and 3
    // and 120 appear as v_Lacznik and v_DB, all as plain decimal numbers.
    const auto item = Item("Belmora_Korvena%L1%", {5, 2, 0, 17}, 3, 120);
    EXPECT_EQ(BuildRequestBody(*item, Identity()),
              "Action=kv_GetUpdateFile&App=Korvena.exe&Nip=5272645318&HID=0123456789ABCDEF&v_Major=5&v_Minor=2"
              "&v_Release=0&v_Build=17&v_Lacznik=3&v_DB=120&Sygn=QmVsbW9yYV9Lb3J2ZW5hJUwxJQ==&RunKey=RK-7f3e9a1c"
              "&Folder=A91C5E70B2D84F1396E0C7A45B8D21F6");
}

TEST(BuildRequestBody, SignatureWithPlusInItsBase64ArrivesWhole) {
    const auto item = Item("a?>>", {1, 0, 0, 0}, 0, 0);
    const auto fields = SplitForm(BuildRequestBody(*item, Identity()));
    // Thirteen fields, as in the order test above; Sygn is the eleventh, at index 10.
    ASSERT_EQ(fields.size(), 13u);
    EXPECT_EQ(fields[10].first, "Sygn");
    EXPECT_EQ(fields[10].second, "YT8+Pg==");  // not "YT8 Pg==": the "+" survived the form
}

// Each value holds a character that would split, join or alter form fields if sent raw: "&", "=",
// "+", "%" or a blank. The test passes only if SplitForm still finds the thirteen names in order
// and gets each value back unchanged.
TEST(BuildRequestBody, OddValuesCannotAddOrChangeFields) {
    DownloadSettings settings = Identity();
    settings.CustomerID = "52 72&HID=evil";
    settings.HID = "a+b%41";
    settings.RunKey = "x=y&Sygn=Zm9v";
    settings.Folder = "C:\\Program Files\\Łódź";
    const auto item = Item("Belmora_Kadry%L1%", {1, 4, 0, 2}, 3, 7);
    const std::string body = BuildRequestBody(*item, settings);

    const auto fields = SplitForm(body);
    const std::vector<std::string> names = {"Action",  "App",       "Nip",  "HID",  "v_Major", "v_Minor", "v_Release",
                                            "v_Build", "v_Lacznik", "v_DB", "Sygn", "RunKey",  "Folder"};
    ASSERT_EQ(fields.size(), names.size()) << body;
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(fields[i].first, names[i]);
    }
    EXPECT_EQ(fields[2].second, "52 72&HID=evil");
    EXPECT_EQ(fields[3].second, "a+b%41");
    EXPECT_EQ(fields[11].second, "x=y&Sygn=Zm9v");
    EXPECT_EQ(fields[12].second, "C:\\Program Files\\\xA3\xF3\x64\x9F");  // the Windows-1250 bytes
}

TEST(FormValue, EscapesOnlyWhatWouldChangeTheForm) {
    struct Case {
        const char* value;
        const char* sent;
    };
    const Case cases[] = {
        {"5272645318", "5272645318"},
        {"RK-7f3e9a1c_x.y~z/:\\", "RK-7f3e9a1c_x.y~z/:\\"},
        {"a&b=c", "a%26b%3Dc"},
        {"1+1", "1%2B1"},
        {"50%", "50%25"},
        {"two words\tand\r\n", "two%20words%09and%0D%0A"},
        {"Łódź", "%A3%F3d%9F"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormValue(c.value), c.sent) << c.value;
    }
}

TEST(OwnUserAgent, CompanyProductAndVersionOfTheUpdater) {
    TkvFileVersionInfo own;
    ASSERT_TRUE(own.GetInfo({}));
    // The expected agent string is built from the updater's own version information as the
    // company, a blank, then the product and file version inside square brackets.
    EXPECT_EQ(OwnUserAgent(), own.CompanyName + " [" + own.ProductName + " " + own.FileVersionString() + "]");
    EXPECT_FALSE(own.CompanyName.empty());
}

}  // namespace
}  // namespace revanto
