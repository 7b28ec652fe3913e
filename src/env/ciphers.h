#pragma once
// The two password ciphers of the stored formats.
//
// TMJFRijndael: AES-256 used as a keystream with a block counter; it encrypts every field of the encrypted
// settings file (the database list). TMJFEncryption: a light scramble without AES (MJFEncrypt), used for the
// cached update catalogue. Both keep the length of the data, are deterministic and are their own inverse.
//
// Everything here works on bytes. A password is the byte string of its Windows-1250 form: callers holding the
// program's UTF-8 text convert it once, at the edge, with Utf8ToCp1250, and pass the bytes here.

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace revanto {

class Stream;

using Block16 = std::array<uint8_t, 16>;

// A GUID in its binary layout: Data1, Data2 and Data3 little-endian, then the eight bytes of Data4.
constexpr Block16 GuidBytes(uint32_t data1, uint16_t data2, uint16_t data3, std::array<uint8_t, 8> data4) {
    Block16 b{};
    for (int i = 0; i < 4; ++i) {
        b[i] = static_cast<uint8_t>(data1 >> (8 * i));
    }
    b[4] = static_cast<uint8_t>(data2);
    b[5] = static_cast<uint8_t>(data2 >> 8);
    b[6] = static_cast<uint8_t>(data3);
    b[7] = static_cast<uint8_t>(data3 >> 8);
    for (int i = 0; i < 8; ++i) {
        b[8 + i] = data4[i];
    }
    return b;
}

// The fixed values from which TRjKey derives the counter block and the AES key of a password.
// THEY ARE PART OF THE STORED FORMATS: every database list ever written depends on them, and every program that
// reads or writes such files must use the same values. Never change them.
// C1 {7C3A91E4-2B5D-4F86-9A1E-6D40C8B2F375}: the initial counter block.
inline constexpr Block16 kRjConstantC1 =
    GuidBytes(0x7C3A91E4, 0x2B5D, 0x4F86, {0x9A, 0x1E, 0x6D, 0x40, 0xC8, 0xB2, 0xF3, 0x75});
// C2 {E19B5F02-83C7-4A6D-B5F8-0C2E974D1A6B}: key bytes 0 to 15.
inline constexpr Block16 kRjConstantC2 =
    GuidBytes(0xE19B5F02, 0x83C7, 0x4A6D, {0xB5, 0xF8, 0x0C, 0x2E, 0x97, 0x4D, 0x1A, 0x6B});
// C3 {4D8E2C71-F6A3-4B09-8E5D-A1C37B96E024}: key bytes 16 to 31.
inline constexpr Block16 kRjConstantC3 =
    GuidBytes(0x4D8E2C71, 0xF6A3, 0x4B09, {0x8E, 0x5D, 0xA1, 0xC3, 0x7B, 0x96, 0xE0, 0x24});

// The mask byte M of the password scramble for the low eight bits of a byte's position.
// PART OF THE STORED FORMATS (the cached catalogue and, through the key derivation, the database list): never
// change it.
constexpr uint8_t MJFMask(uint8_t low) {
    return static_cast<uint8_t>((low * 0x9Du + 0x3Bu) ^ (low >> 3) ^ 0xA6u);
}

// Password scramble: output[k] = data[k] XOR T[p mod L] XOR MJFMask(p mod 256), with p = position + k and T the
// decimal text of StringCheckSum(password) followed by the password's bytes. Throws std::invalid_argument for a
// negative position.
std::vector<uint8_t> MJFEncryptXpos(std::string_view password, int64_t position, std::span<const uint8_t> data);
// MJFEncryptXpos at position 0; applying it twice gives the data back.
std::vector<uint8_t> MJFEncrypt(std::string_view password, std::span<const uint8_t> data);
// MJFEncrypt of `length` bytes from `source` into `target` (which may be `source`).
void MJFEncryptBuffer(const void* source, void* target, size_t length, std::string_view password);

// The key material of TMJFRijndael, derived from a password.
struct TRjKey {
    // Empty password: IV and key all zero. Otherwise IV = MJFEncrypt(password, C1), key = MJFEncrypt(password, C2)
    // followed by MJFEncrypt(password, C3).
    explicit TRjKey(std::string_view password);

    std::string Password;        // Windows-1250 bytes
    uint32_t PasswordCheck = 0;  // StringCheckSum(Password); 0 for the empty password
    Block16 IV{};
    std::array<uint8_t, 32> Key{};
    uint8_t KeySize = 32;
};

// AES-256 keystream cipher. The keystream block for block number b is
// KS(b) = AES-256(Key, IV XOR (b little-endian, repeated)) XOR (PasswordCheck little-endian, repeated),
// and piece j (16 bytes, the last one possibly shorter) of the data under `counter` is XORed with KS(counter + j).
// Every call starts at the beginning of the keystream of its counter. The key schedule is built once per object.
// An object is used by one thread at a time.
class TMJFRijndael {
public:
    // Throws std::runtime_error("Rijndael class incorrectly initialised (set_key)") if the AES key schedule
    // cannot be built.
    explicit TMJFRijndael(std::string_view password);

    const TRjKey& RjKey() const { return key_; }

    // Transforms `length` bytes from `source` into `target` (which may be `source`). Encrypting and decrypting
    // are the same operation.
    void EncryptBuffer(const void* source, void* target, size_t length, uint32_t counter);
    void DecryptBuffer(const void* source, void* target, size_t length, uint32_t counter);

    // Transforms `length` bytes of `data` and writes them at the stream's position (StreamError when it cannot).
    void EncryptToStream(const void* data, size_t length, Stream& stream, uint32_t counter);
    // Reads `length` bytes from the stream's position and transforms them into `target`; throws StreamError when
    // the stream ends first.
    void DecryptFromStream(Stream& stream, void* target, size_t length, uint32_t counter);

private:
    struct CtxDeleter {
        void operator()(EVP_CIPHER_CTX* ctx) const;
    };

    TRjKey key_;
    std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx_;  // AES-256-ECB encryption, no padding, key set once
};

enum class TMJFEncryptionMethod { emsNone, emsRijndael, emsMJF };

// The password scramble applied to whole buffers and streams.
class TMJFEncryption {
public:
    explicit TMJFEncryption(std::string password) : password_(std::move(password)) {}

    TMJFEncryptionMethod EncryptionMethod() const { return TMJFEncryptionMethod::emsMJF; }

    // MJFEncryptBuffer with this object's password; both are the same operation.
    void EncryptBufferToBuffer(const void* source, void* target, size_t length);
    void DecryptBufferToBuffer(const void* source, void* target, size_t length);

    // Scrambles `size` bytes from the source's position (a size of 0 means the whole source, from its start) in
    // one piece, the first byte at scramble position 0, and writes them at the target's position. Returns the
    // number of bytes written, or 0 without touching either stream when the source holds fewer than `size`
    // bytes from its position. Throws StreamError when a stream fails.
    int64_t EncryptStreamToStream(Stream& source, Stream& target, int64_t size);
    int64_t DecryptStreamToStream(Stream& source, Stream& target, int64_t size);

private:
    std::string password_;
};

}  // namespace revanto
