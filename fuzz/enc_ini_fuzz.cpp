// Fuzzes the reader of encrypted settings files. Each input is opened as it is, under the database list's default
// password and under the empty password; and once more with its checksum and password-check fields made to match,
// so that the field parser behind those checks is reached too. A document that opens must survive a write and a
// re-open unchanged.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "env/ciphers.h"
#include "env/crc32.h"
#include "env/default_secrets.h"
#include "env/enc_ini.h"
#include "platform/stream.h"

namespace {

using namespace revanto;

void Walk(TMJFEncIni& ini) {
    for (int s = 0; s < ini.SectionCount(); ++s) {
        const std::string& name = ini.GetSectionName(s);
        const int found = ini.SectionIndex(name);
        if (found < 0 || found > s) {
            std::abort();  // a section must find itself or an earlier one of the same name
        }
        for (int p = 0; p < ini.PairCount(s); ++p) {
            const TMJFEncIniData& pair = ini.GetPair(s, p);
            if (ini.SectionKeyIndex(name, pair.Key) >= 0) {
                (void)ini.GetKeyValue(name, pair.Key);
            }
        }
    }
}

// Makes the checksum and the password check of `bytes` right for `password` (Windows-1250 bytes).
std::vector<uint8_t> Repaired(const uint8_t* data, size_t size, const char* password) {
    std::vector<uint8_t> bytes(data, data + size);
    if (bytes.size() < 8) {
        return bytes;
    }
    TMJFRijndael rj(password);
    uint32_t check = StringCheckSum(password);
    uint8_t field[4];
    std::memcpy(field, &check, 4);
    rj.EncryptBuffer(field, bytes.data() + 4, 4, 1);
    uint32_t crc = TMJFCRC32::RunningCRC(0, bytes.data() + 4, bytes.size() - 4);
    std::memcpy(field, &crc, 4);
    rj.EncryptBuffer(field, bytes.data(), 4, 0);
    return bytes;
}

void OpenAndCheck(const uint8_t* data, size_t size, const char* password) {
    MemoryStream stream(std::vector<uint8_t>(data, data + size));
    TMJFEncIni ini;
    if (!ini.Open(stream, password, true)) {
        return;
    }
    Walk(ini);
    MemoryStream copy;
    ini.Write(copy, password);
    copy.SetPosition(0);
    TMJFEncIni again;
    if (!again.Open(copy, password, false) || again.SectionCount() != ini.SectionCount()) {
        std::abort();
    }
    for (int s = 0; s < ini.SectionCount(); ++s) {
        const auto& a = ini.Sections()[static_cast<size_t>(s)];
        const auto& b = again.Sections()[static_cast<size_t>(s)];
        if (a.Name != b.Name || a.Pairs.size() != b.Pairs.size()) {
            std::abort();
        }
        for (size_t p = 0; p < a.Pairs.size(); ++p) {
            if (a.Pairs[p].Key != b.Pairs[p].Key || a.Pairs[p].Value != b.Pairs[p].Value) {
                std::abort();
            }
        }
    }
    ini.Close();
    // Opened writable and never changed: the stream must not have been rewritten.
    if (stream.Data() != std::vector<uint8_t>(data, data + size)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (const char* password : {kDefaultDatabaseListPassword, ""}) {
        ViewStream view(data, static_cast<int64_t>(size));
        TMJFEncIni ini;
        if (ini.Open(view, password, false)) {
            Walk(ini);
        }
        const std::vector<uint8_t> repaired = Repaired(data, size, password);
        OpenAndCheck(repaired.data(), repaired.size(), password);
    }
    return 0;
}
