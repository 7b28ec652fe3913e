/*
 * Checks the two ciphers used for stored files: the Rijndael counter keystream of TMJFRijndael and
 * the password scramble MJFEncrypt. TMJFRijndael is compared against a reference AES fixture, and
 * MJFEncrypt against its written-out formula. Small helpers build repeatable test data, print
 * bytes as hex so failures read clearly, compute reference keystream blocks from a TRjKey, and
 * wrap EncryptBuffer in a call that returns a vector. The tests check the buffer, in-place, stream
 * and object forms against one another. They also pin derived constants and known outputs, so that
 * a change which would make existing files unreadable fails here.
 */
#include "env/ciphers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "env/crc32.h"
#include "env/default_secrets.h"
#include "fixtures/aes_reference.h"
#include "platform/stream.h"

namespace revanto {
namespace {

using Bytes = std::vector<uint8_t>;

// Fills size bytes from a linear congruential generator, keeping bits 16 to 23 of each state. The
// same seed always gives the same bytes, so any expected value can be recomputed, and different
// seeds give different buffers.
Bytes Pattern(size_t size, uint32_t seed = 7) {
    Bytes data(size);
    for (auto& b : data) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    return data;
}

// Lowercase hex, two digits per byte, high nibble first: byte 0x3A becomes "3a". Comparing strings
// instead of arrays makes gtest print a readable difference.
std::string Hex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// Keystream block number b as the reference fixture computes it from the key's 32 key bytes, IV
// and password check. Every keystream test compares TMJFRijndael against this.
Block16 ReferenceKs(const TRjKey& key, uint32_t b) {
    return testing::ReferenceKeystream(key.Key.data(), key.IV, key.PasswordCheck, b);
}

// Fresh output of the same size, with the keystream starting at block counter.
Bytes Encrypt(TMJFRijndael& rj, const Bytes& data, uint32_t counter) {
    Bytes out(data.size());
    rj.EncryptBuffer(data.data(), out.data(), data.size(), counter);
    return out;
}

// --- Rijndael keystream ---

TEST(Rijndael, EncryptingTwiceRestores) {
    TMJFRijndael rj("tajne hasło");
    // Sizes cover empty, under one block, exactly one block, one past it and many blocks. With
    // counter 0xFFFFFFF0, the 5000-byte case (313 blocks) runs past the 32-bit wrap after 16
    // blocks.
    for (size_t size : {0u, 1u, 15u, 16u, 17u, 100u, 5000u}) {
        for (uint32_t counter : {0u, 3u, 0xFFFFFFF0u}) {
            Bytes data = Pattern(size, static_cast<uint32_t>(size) + counter);
            Bytes enc = Encrypt(rj, data, counter);
            // Only checked from one full block up: an empty buffer always equals its ciphertext,
            // and a byte or two could match by chance.
            if (size >= 16) {
                EXPECT_NE(enc, data);
            }
            Bytes dec(size);
            rj.DecryptBuffer(enc.data(), dec.data(), size, counter);
            EXPECT_EQ(dec, data) << size << " " << counter;
        }
    }
}

TEST(Rijndael, TwentyBytesUnderCounterSevenUseKs7ThenKs8) {
    TMJFRijndael rj("kv.password");
    Bytes zeros(20, 0);
    // Encrypting zeros returns the keystream itself. Bytes 0 to 15 must be block 7, and bytes 16
    // to 19 must be the first four bytes of block 8.
    Bytes ks = Encrypt(rj, zeros, 7);
    Block16 ks7 = ReferenceKs(rj.RjKey(), 7);
    Block16 ks8 = ReferenceKs(rj.RjKey(), 8);
    EXPECT_EQ(Hex(ks.data(), 16), Hex(ks7.data(), 16));
    EXPECT_EQ(Hex(ks.data() + 16, 4), Hex(ks8.data(), 4));
    // A call under counter 8 starts at the beginning of KS(8), as the short last piece above did.
    Bytes tail = Encrypt(rj, Bytes(4, 0), 8);
    EXPECT_EQ(Hex(tail.data(), 4), Hex(ks.data() + 16, 4));
}

TEST(Rijndael, LongBuffersMatchTheBlockByBlockKeystream) {
    // Longer than one batch of counter blocks, starting just before the 32-bit counter wraps.
    TMJFRijndael rj("Zażółć gęślą jaźń");
    // Block j uses counter 0xFFFFFFFE + j modulo 2^32, so blocks 0 and 1 use the two highest
    // counters and block 2 uses 0. The buffer of 16 * 150 + 9 bytes is 150 full blocks plus a
    // 9-byte tail.
    const uint32_t counter = 0xFFFFFFFEu;
    Bytes data = Pattern(16 * 150 + 9);
    Bytes enc = Encrypt(rj, data, counter);
    for (size_t j = 0; j * 16 < data.size(); ++j) {
        // The unsigned addition wraps exactly as the cipher's counter is expected to.
        Block16 ks = ReferenceKs(rj.RjKey(), counter + static_cast<uint32_t>(j));
        for (size_t i = 0; i < 16 && j * 16 + i < data.size(); ++i) {
            ASSERT_EQ(enc[j * 16 + i], data[j * 16 + i] ^ ks[i]) << "block " << j << " byte " << i;
        }
    }
    // In place gives the same bytes.
    rj.EncryptBuffer(data.data(), data.data(), data.size(), counter);
    EXPECT_EQ(data, enc);
}

TEST(Rijndael, EmptyPasswordKeystreamIsPlainAesUnderZeroKey) {
    // The test asserts that an empty password gives a zero password check, IV and key. It then
    // compares block 0 with the reference AES-256 of a zero block under that key.
    TMJFRijndael rj("");
    EXPECT_EQ(rj.RjKey().PasswordCheck, 0u);
    EXPECT_EQ(rj.RjKey().IV, Block16{});
    EXPECT_EQ(rj.RjKey().Key, (std::array<uint8_t, 32>{}));
    Bytes ks0 = Encrypt(rj, Bytes(16, 0), 0);
    const uint8_t zeroKey[32] = {};
    Block16 expected = testing::ReferenceAes256(zeroKey, Block16{});
    EXPECT_EQ(Hex(ks0.data(), 16), Hex(expected.data(), 16));
    // The FIPS-197 style known answer for AES-256 of a zero block under a zero key.
    EXPECT_EQ(Hex(ks0.data(), 16), "dc95c078a2408989ad48a21492842087");
}

TEST(Rijndael, StreamFormsWriteAndReadTheTransformedBytes) {
    TMJFRijndael rj("abc");
    Bytes data = Pattern(37);
    MemoryStream s;
    // Two marker bytes come first, to show that the stream form writes at the current position and
    // keeps what is already there: 2 + 37 = 39 bytes.
    s.WriteBuffer("xy", 2);
    rj.EncryptToStream(data.data(), data.size(), s, 11);
    EXPECT_EQ(s.Size(), 39);
    EXPECT_EQ(Bytes(s.Data().begin() + 2, s.Data().end()), Encrypt(rj, data, 11));

    // Rewinds to the ciphertext. Decryption must use the same counter, 11, for the keystream to
    // line up.
    s.SetPosition(2);
    Bytes back(data.size());
    rj.DecryptFromStream(s, back.data(), back.size(), 11);
    EXPECT_EQ(back, data);
    EXPECT_THROW(rj.DecryptFromStream(s, back.data(), 1, 0), StreamError);  // the stream has ended
}

TEST(Rijndael, KeyIsDerivedFromTheScrambledConstants) {
    const std::string password = "kv.password";
    // TRjKey makes the IV and both key halves by scrambling three constants with MJFEncrypt under
    // the password, and the check by StringCheckSum. The test recomputes each part independently.
    TRjKey key(password);
    EXPECT_EQ(key.KeySize, 32);
    EXPECT_EQ(key.Password, password);
    EXPECT_EQ(key.PasswordCheck, StringCheckSum(password));
    EXPECT_EQ(Bytes(key.IV.begin(), key.IV.end()), MJFEncrypt(password, kRjConstantC1));
    EXPECT_EQ(Bytes(key.Key.begin(), key.Key.begin() + 16), MJFEncrypt(password, kRjConstantC2));
    EXPECT_EQ(Bytes(key.Key.begin() + 16, key.Key.end()), MJFEncrypt(password, kRjConstantC3));
    // Other passwords give other keys.
    EXPECT_NE(TRjKey("kv.passwore").Key, key.Key);
}

TEST(Rijndael, ConstantsHaveTheBinaryGuidLayout) {
    // {7C3A91E4-2B5D-4F86-9A1E-6D40C8B2F375}: the first three groups little-endian, the last eight bytes as they
    // stand.
    EXPECT_EQ(Hex(kRjConstantC1.data(), 16), "e4913a7c5d2b864f9a1e6d40c8b2f375");
}

TEST(Rijndael, StoredFormatValuesArePinned) {
    // Every database list ever written depends on C1, C2, C3 and the mask. These values were taken from this
    // code once; if this test fails, the constants changed and existing files can no longer be read.
    const uint8_t masks[] = {MJFMask(0), MJFMask(1), MJFMask(2), MJFMask(0x80), MJFMask(0xFF)};
    EXPECT_EQ(Hex(masks, sizeof masks), "9d7ed30d27");
    TMJFRijndael rj(kDefaultDatabaseListPassword);
    Bytes ks = Encrypt(rj, Bytes(16, 0), 0);
    EXPECT_EQ(Hex(ks.data(), 16), "33224d198379bce6a5b725ca9721112c");
}

// --- password scramble ---

TEST(MJFEncrypt, FollowsTheScrambleFormula) {
    // The CRC-32 of "abc" is 0x352441C2 = 891568578, so T = "891568578abc" (12 bytes).
    const std::string t = "891568578abc";
    Bytes data = Pattern(600);
    // Positions 250 and 1000 exceed both 12 and 256, so both the index into T and the 8-bit mask
    // index wrap.
    for (int64_t position : {0, 5, 250, 1000}) {
        Bytes out = MJFEncryptXpos("abc", position, data);
        ASSERT_EQ(out.size(), data.size());
        for (size_t k = 0; k < data.size(); ++k) {
            // p is the absolute position in the scrambled stream. Output byte k is data[k] XOR T[p
            // mod 12] XOR MJFMask(p mod 256). For example, position 5 and k 10 give p 15, which
            // uses T[3] ('5') and MJFMask(15).
            const int64_t p = position + static_cast<int64_t>(k);
            const auto expected = static_cast<uint8_t>(data[k] ^ static_cast<uint8_t>(t[static_cast<size_t>(p % 12)]) ^
                                                       MJFMask(static_cast<uint8_t>(p % 256)));
            ASSERT_EQ(out[k], expected) << "position " << position << " byte " << k;
        }
    }
}

TEST(MJFEncrypt, EmptyPasswordUsesTheDigitZero) {
    // The CRC of no bytes is 0, so T = "0".
    Bytes data = Pattern(300);
    Bytes out = MJFEncrypt("", data);
    for (size_t k = 0; k < data.size(); ++k) {
        ASSERT_EQ(out[k], data[k] ^ '0' ^ MJFMask(static_cast<uint8_t>(k)));
    }
}

TEST(MJFEncrypt, IsItsOwnInverseAndKeepsTheLength) {
    // Empty input gives empty output in both forms. Since the scramble XORs with bytes that depend
    // only on the password and the position, applying it twice with the same arguments restores
    // the data.
    EXPECT_TRUE(MJFEncrypt("abc", {}).empty());
    EXPECT_TRUE(MJFEncryptXpos("abc", 17, {}).empty());
    Bytes data = Pattern(1000);
    for (const char* password : {"", "abc", "kv.rtwonq"}) {
        Bytes once = MJFEncrypt(password, data);
        EXPECT_NE(once, data);
        EXPECT_EQ(MJFEncrypt(password, once), data);
        EXPECT_EQ(MJFEncryptXpos(password, 77, MJFEncryptXpos(password, 77, data)), data);
    }
    // A one-letter change in the password changes its CRC, so T differs and the output differs.
    EXPECT_NE(MJFEncrypt("abc", data), MJFEncrypt("abd", data));
}

TEST(MJFEncrypt, PositionContinuesTheScramble) {
    Bytes data = Pattern(300);
    Bytes whole = MJFEncrypt("hasło", data);
    // Scrambling the tail from position 123 must equal the tail of the whole scramble. A buffer
    // can therefore be processed in pieces, as long as each piece is given its offset.
    Bytes tail = MJFEncryptXpos("hasło", 123, Bytes(data.begin() + 123, data.end()));
    EXPECT_EQ(tail, Bytes(whole.begin() + 123, whole.end()));
    // A negative position is rejected rather than wrapped.
    EXPECT_THROW(MJFEncryptXpos("x", -1, data), std::invalid_argument);
}

TEST(MJFEncrypt, BufferAndObjectFormsAgree) {
    Bytes data = Pattern(99);
    Bytes expected = MJFEncrypt("pw", data);
    Bytes out(data.size());
    // The free buffer function, MJFEncrypt and the TMJFEncryption object must give identical
    // bytes. The object form also decrypts in place when source and target are the same buffer.
    MJFEncryptBuffer(data.data(), out.data(), data.size(), "pw");
    EXPECT_EQ(out, expected);

    TMJFEncryption enc("pw");
    EXPECT_EQ(enc.EncryptionMethod(), TMJFEncryptionMethod::emsMJF);
    Bytes viaObject(data.size());
    enc.EncryptBufferToBuffer(data.data(), viaObject.data(), data.size());
    EXPECT_EQ(viaObject, expected);
    enc.DecryptBufferToBuffer(viaObject.data(), viaObject.data(), viaObject.size());
    EXPECT_EQ(viaObject, data);
}

TEST(MJFEncryption, StreamForm) {
    Bytes data = Pattern(50);
    TMJFEncryption enc("pw");

    // Size 0: the whole source from its start, whatever its position.
    MemoryStream source(data);
    source.SetPosition(20);
    MemoryStream target;
    target.WriteBuffer("ab", 2);
    // The return value is the number of bytes written, 50 here. Position 20 is ignored, and the
    // two marker bytes in the target are kept.
    EXPECT_EQ(enc.EncryptStreamToStream(source, target, 0), 50);
    Bytes written(target.Data().begin() + 2, target.Data().end());
    EXPECT_EQ(written, MJFEncrypt("pw", data));

    // A piece from the position, scrambled from position 0; the decrypting form brings it back.
    source.SetPosition(10);
    MemoryStream piece;
    EXPECT_EQ(enc.EncryptStreamToStream(source, piece, 30), 30);
    // The piece starts at source offset 10 but is scrambled from position 0, unlike MJFEncryptXpos
    // with an offset.
    EXPECT_EQ(piece.Data(), MJFEncrypt("pw", Bytes(data.begin() + 10, data.begin() + 40)));
    piece.SetPosition(0);
    MemoryStream back;
    EXPECT_EQ(enc.DecryptStreamToStream(piece, back, 30), 30);
    EXPECT_EQ(back.Data(), Bytes(data.begin() + 10, data.begin() + 40));

    // Fewer bytes than asked for: nothing happens.
    source.SetPosition(40);
    MemoryStream untouched;
    // Only 10 bytes remain and 11 are asked for, so the call returns 0, writes nothing, and leaves
    // the source position at 40.
    EXPECT_EQ(enc.EncryptStreamToStream(source, untouched, 11), 0);
    EXPECT_EQ(untouched.Size(), 0);
    EXPECT_EQ(source.Position(), 40);
}

}  // namespace
}  // namespace revanto
