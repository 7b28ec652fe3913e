/*
 * Makes a throw-away CA and a localhost server certificate with OpenSSL and writes them as PEM
 * files. Every OpenSSL object is held by a unique_ptr with its matching free function, so a throw
 * from Fail partway through still releases what was built. Fail turns the earliest queued OpenSSL
 * error into a std::runtime_error. MakeTestCertificates builds and self-signs the CA first, then
 * issues the server certificate under it with the CA's key. WriteTestCertificates writes each PEM
 * through WriteText, which creates a fresh temporary file, sets its mode and renames it over the
 * target.
 */
#include "tools/test_ca.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace revanto {

namespace {

// Lets unique_ptr free each OpenSSL object with that object's own free function, on every way out
// of a function, throws included.
template <typename T, void (*Free)(T*)>
struct OsslDeleter {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OsslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, OsslDeleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, OsslDeleter<BIO, BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, OsslDeleter<BIGNUM, BN_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, OsslDeleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Reports the earliest queued OpenSSL error and then clears the queue, so a later failure does not
// show a stale error.
[[noreturn]] void Fail(const char* what) {
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    throw std::runtime_error(std::string("OpenSSL: ") + what + ": " + text);
}

// OpenSSL setters return 1 on success; any other value, 0 or negative, fails.
void Check(int ok, const char* what) {
    if (ok != 1) {
        Fail(what);
    }
}

KeyPtr NewKey() {
    // Generates a fresh EC key on the P-256 curve with the default library context.
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) {
        Fail("key generation");
    }
    return key;
}

// The context names the issuer and the subject certificate, which values such as "hash" and
// "keyid:always" need in order to find the keys they refer to. `value` uses OpenSSL's
// configuration syntax and also serves as the error text.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    ExtensionPtr extension(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
    if (!extension) {
        Fail(value);
    }
    Check(X509_add_ext(cert, extension.get(), -1), "add extension");
}

// A certificate for `key` named `commonName`, valid from an hour ago (clocks differ a little) for `days` days.
CertPtr NewCertificate(EVP_PKEY* key, const char* commonName, int days) {
    CertPtr cert(X509_new());
    if (!cert) {
        Fail("X509_new");
    }
    Check(X509_set_version(cert.get(), X509_VERSION_3), "version");
    // A random serial, so that certificates of two throw-away CAs never look alike to a client's cache.
    BignumPtr serial(BN_new());
    // 120 random bits with no fixed top bit, so the serial is positive and at most 15 bytes long.
    if (!serial || BN_rand(serial.get(), 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
        Fail("serial number");
    }
    // The days are counted in long so that a large `days` does not overflow int; 30 days is
    // 2,592,000 seconds.
    if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 86400L) == nullptr) {
        Fail("validity");
    }
    Check(X509_set_pubkey(cert.get(), key), "public key");
    X509_NAME* name = X509_get_subject_name(cert.get());
    // Length -1 makes OpenSSL take the value's strlen; entries are appended in call order, O and
    // then CN.
    const auto add = [name](const char* field, const char* value) {
        Check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value),
                                         -1, -1, 0),
              "subject name");
    };
    add("O", "Revanto test");
    add("CN", commonName);
    return cert;
}

std::string ToPem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
        Fail("PEM certificate");
    }
    char* data = nullptr;
    // A memory BIO's data is not NUL-terminated, so its length comes with the pointer; the string
    // copies the bytes before the BIO is freed.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

std::string ToPem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // No cipher and no password are given, so the key is written unencrypted.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        Fail("PEM key");
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

// Writes `text` as the file `path`: into a new file beside it (O_CREAT|O_EXCL|O_NOFOLLOW), whose mode is set
// exactly (0600 for a private file, the key; 0644 otherwise) before anything is written, then renamed over the
// name. Nobody else can open the key while it is written, whatever the umask, and a symbolic link planted at the
// name is replaced, never written through.
void WriteText(const std::filesystem::path& path, const std::string& text, bool privateFile) {
    // The file is created 0600 and fchmod then sets this exact mode, which the umask cannot
    // change.
    const mode_t mode = privateFile ? (S_IRUSR | S_IWUSR) : (S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
    // errno is saved first because unlink may change it; an empty name means no temporary file
    // exists yet.
    const auto fail = [&](const std::string& temporary) {
        const int error = errno;
        if (!temporary.empty()) {
            ::unlink(temporary.c_str());
        }
        throw std::runtime_error("Nie można zapisać pliku " + path.string() + ": " + std::strerror(error));
    };
    std::string temporary;
    int fd = -1;
    // The temporary name adds the process id and an attempt number, for example
    // "ca.pem.tmp4242-0", then "-1" if that exists. It gives up after attempt 100 or at once on
    // any error other than EEXIST.
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = path.string() + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (fd < 0 && (errno != EEXIST || attempt >= 100)) {
            fail("");
        }
    }
    if (::fchmod(fd, mode) != 0) {
        ::close(fd);
        fail(temporary);
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // An interrupted write is retried, and a short write continues from where it stopped.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ::close(fd);
            fail(temporary);
        }
        done += static_cast<size_t>(n);
    }
    // The rename happens only after a successful close. On any failure the temporary is removed
    // and the target is left as it was.
    if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        fail(temporary);
    }
}

}  // namespace

// The CA is finished and signed before the server certificate is made, because the server's issuer
// name and authority key identifier come from the CA certificate.
TestCertificates MakeTestCertificates(int days) {
    KeyPtr caKey = NewKey();
    CertPtr ca = NewCertificate(caKey.get(), "Revanto throw-away CA", days);
    // Self-signed: NewCertificate fills only the subject, so the issuer is set here to that same
    // name.
    Check(X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())), "issuer");
    // pathlen:0 lets this CA sign end-entity certificates only, not other CAs.
    AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    // The issuer passed is the CA itself, so the authority key identifier refers to its own key.
    AddExtension(ca.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    if (X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0) {
        Fail("CA signature");
    }

    KeyPtr serverKey = NewKey();
    CertPtr server = NewCertificate(serverKey.get(), "localhost", days);
    Check(X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())), "issuer");
    // CA:FALSE and serverAuth limit this certificate to a TLS server; the alternative names list
    // every address a client may use.
    AddExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    AddExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    AddExtension(server.get(), ca.get(), NID_subject_alt_name, "DNS:localhost,DNS:kvupdate.test,IP:127.0.0.1,IP:::1");
    AddExtension(server.get(), ca.get(), NID_subject_key_identifier, "hash");
    AddExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    // Signed with the CA's key, not with the server's own key.
    if (X509_sign(server.get(), caKey.get(), EVP_sha256()) == 0) {
        Fail("server signature");
    }

    // Only the server's private key is returned. The CA key is freed here, so no further
    // certificate can be issued under this CA.
    return TestCertificates{ToPem(ca.get()), ToPem(server.get()), ToPem(serverKey.get())};
}

void WriteTestCertificates(const TestCertificates& certificates, const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    WriteText(folder / "ca.pem", certificates.CaPem, false);
    WriteText(folder / "server.pem", certificates.ServerPem, false);
    // Only the key is written owner-only (0600); both certificates are written 0644.
    WriteText(folder / "server.key", certificates.ServerKeyPem, true);
}

}  // namespace revanto
