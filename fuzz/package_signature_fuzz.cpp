// Feeds outside bytes to the signature reader, as a hostile package table or download would: it must take
// anything without reading out of bounds, and never call a package Valid unless its key signed exactly those bytes.
// Every input is also tried with a signature of this run's own key appended, which must verify, and with one byte of
// the signed part changed afterwards, which must not.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "install/package_signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace revanto;
    static const PackageSigningKey key = PackageSigningKey::Generate();
    static const std::vector<PackagePublicKey> trusted{key.PublicKey()};
    const std::span<const uint8_t> input(data, size);

    // Nobody signed the input with this run's key.
    if (VerifyPackageSignature(input, trusted).Status == SignatureStatus::Valid) {
        std::abort();
    }
    const size_t unsignedLength = UnsignedLength(input);
    if (unsignedLength > size) {
        std::abort();
    }

    std::vector<uint8_t> signedPackage;
    try {
        signedPackage = SignPackage(input, key);
    } catch (const EPackageKeyError&) {
        return 0;  // not a container that can carry a signature
    }
    if (VerifyPackageSignature(signedPackage, trusted).Status != SignatureStatus::Valid) {
        std::abort();
    }
    const size_t signedLength = UnsignedLength(signedPackage);
    if (signedLength == 0 || signedLength >= signedPackage.size()) {
        std::abort();
    }
    signedPackage[size % signedLength] ^= 0x01;
    if (VerifyPackageSignature(signedPackage, trusted).Status == SignatureStatus::Valid) {
        std::abort();
    }
    return 0;
}
