#include "env/ciphers.h"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "env/crc32.h"
#include "platform/coding.h"
#include "platform/stream.h"

namespace revanto {

namespace {

// Keystream blocks are computed on the fly; handing OpenSSL a run of counter blocks per call instead of one lets
// it pipeline the rounds. The output is the same as one block per call.
constexpr size_t kBlocksPerCall = 64;

void Scramble(std::string_view password, int64_t position, const uint8_t* source, uint8_t* target, size_t length) {
    if (position < 0) {
        throw std::invalid_argument("MJFEncryptXpos: negative position");
    }
    if (length == 0) {
        return;
    }
    // T: e.g. password "abc" gives "891568578abc" (its CRC-32 0x352441C2 in decimal, then the password).
    const std::string text = std::to_string(StringCheckSum(password)) + std::string(password);
    const auto textLength = static_cast<int64_t>(text.size());
    size_t t = static_cast<size_t>(position % textLength);
    auto low = static_cast<uint8_t>(position);
    for (size_t k = 0; k < length; ++k) {
        target[k] = static_cast<uint8_t>(source[k] ^ static_cast<uint8_t>(text[t]) ^ MJFMask(low));
        if (++t == text.size()) {
            t = 0;
        }
        ++low;  // wraps at 256, as p mod 256 does
    }
}

Block16 ScrambleBlock(std::string_view password, const Block16& block) {
    Block16 out{};
    Scramble(password, 0, block.data(), out.data(), out.size());
    return out;
}

}  // namespace

std::vector<uint8_t> MJFEncryptXpos(std::string_view password, int64_t position, std::span<const uint8_t> data) {
    std::vector<uint8_t> out(data.size());
    Scramble(password, position, data.data(), out.data(), data.size());
    return out;
}

std::vector<uint8_t> MJFEncrypt(std::string_view password, std::span<const uint8_t> data) {
    return MJFEncryptXpos(password, 0, data);
}

void MJFEncryptBuffer(const void* source, void* target, size_t length, std::string_view password) {
    Scramble(password, 0, static_cast<const uint8_t*>(source), static_cast<uint8_t*>(target), length);
}

// TRjKey

TRjKey::TRjKey(std::string_view password) : Password(password), PasswordCheck(StringCheckSum(password)) {
    if (password.empty()) {
        return;  // IV and key stay all zero
    }
    IV = ScrambleBlock(password, kRjConstantC1);
    const Block16 low = ScrambleBlock(password, kRjConstantC2);
    const Block16 high = ScrambleBlock(password, kRjConstantC3);
    std::copy(low.begin(), low.end(), Key.begin());
    std::copy(high.begin(), high.end(), Key.begin() + 16);
}

// TMJFRijndael

void TMJFRijndael::CtxDeleter::operator()(EVP_CIPHER_CTX* ctx) const {
    EVP_CIPHER_CTX_free(ctx);
}

TMJFRijndael::TMJFRijndael(std::string_view password) : key_(password), ctx_(EVP_CIPHER_CTX_new()) {
    // ECB without padding is the bare block cipher: the counter blocks are made here, not by OpenSSL.
    if (!ctx_ || EVP_EncryptInit_ex(ctx_.get(), EVP_aes_256_ecb(), nullptr, key_.Key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) != 1) {
        throw std::runtime_error("Rijndael class incorrectly initialised (set_key)");
    }
}

void TMJFRijndael::EncryptBuffer(const void* source, void* target, size_t length, uint32_t counter) {
    const auto* in = static_cast<const uint8_t*>(source);
    auto* out = static_cast<uint8_t*>(target);
    uint8_t check[16];
    for (int i = 0; i < 16; i += 4) {
        EncodeFixed32(check + i, key_.PasswordCheck);
    }

    uint32_t ivWords[4];
    for (size_t w = 0; w < 4; ++w) {
        ivWords[w] = DecodeFixed32(key_.IV.data() + 4 * w);
    }

    uint8_t blocks[kBlocksPerCall * 16];
    uint8_t stream[kBlocksPerCall * 16];
    uint32_t b = counter;  // wraps as the 32-bit block number does
    size_t done = 0;
    while (done < length) {
        const size_t count = std::min(kBlocksPerCall, (length - done + 15) / 16);
        // X = IV with each 4-byte group XORed with b, little-endian.
        for (size_t j = 0; j < count; ++j, ++b) {
            for (size_t w = 0; w < 4; ++w) {
                EncodeFixed32(blocks + 16 * j + 4 * w, ivWords[w] ^ b);
            }
        }
        int produced = 0;
        if (EVP_EncryptUpdate(ctx_.get(), stream, &produced, blocks, static_cast<int>(count * 16)) != 1 ||
            produced != static_cast<int>(count * 16)) {
            throw std::runtime_error("Rijndael encryption failed");
        }
        // A short last piece uses only the first bytes of its keystream block.
        const size_t n = std::min(count * 16, length - done);
        size_t k = 0;
        // Eight bytes at a time (the same bytes as one at a time); the password check repeats every 16 bytes.
        for (; k + 8 <= n; k += 8) {
            uint64_t a, ks, ck;
            std::memcpy(&a, in + done + k, 8);
            std::memcpy(&ks, stream + k, 8);
            std::memcpy(&ck, check + k % 16, 8);
            a ^= ks ^ ck;
            std::memcpy(out + done + k, &a, 8);
        }
        for (; k < n; ++k) {
            out[done + k] = in[done + k] ^ stream[k] ^ check[k % 16];
        }
        done += n;
    }
}

void TMJFRijndael::DecryptBuffer(const void* source, void* target, size_t length, uint32_t counter) {
    EncryptBuffer(source, target, length, counter);
}

void TMJFRijndael::EncryptToStream(const void* data, size_t length, Stream& stream, uint32_t counter) {
    std::vector<uint8_t> out(length);
    EncryptBuffer(data, out.data(), length, counter);
    stream.WriteBuffer(out.data(), static_cast<int64_t>(length));
}

void TMJFRijndael::DecryptFromStream(Stream& stream, void* target, size_t length, uint32_t counter) {
    stream.ReadBuffer(target, static_cast<int64_t>(length));
    EncryptBuffer(target, target, length, counter);
}

// TMJFEncryption

void TMJFEncryption::EncryptBufferToBuffer(const void* source, void* target, size_t length) {
    MJFEncryptBuffer(source, target, length, password_);
}

void TMJFEncryption::DecryptBufferToBuffer(const void* source, void* target, size_t length) {
    MJFEncryptBuffer(source, target, length, password_);
}

int64_t TMJFEncryption::EncryptStreamToStream(Stream& source, Stream& target, int64_t size) {
    if (size == 0) {
        source.SetPosition(0);
        size = source.Size();
    }
    if (size <= 0 || source.Remaining() < size) {
        return 0;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    source.ReadBuffer(bytes.data(), size);
    MJFEncryptBuffer(bytes.data(), bytes.data(), bytes.size(), password_);
    target.WriteBuffer(bytes.data(), size);
    return size;
}

int64_t TMJFEncryption::DecryptStreamToStream(Stream& source, Stream& target, int64_t size) {
    return EncryptStreamToStream(source, target, size);
}

}  // namespace revanto
