// kvtool make-ca: a CA and a server certificate that OpenSSL verifies for 127.0.0.1, ::1 and localhost.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "fixtures/kvtool_run.h"
#include "fixtures/other_user.h"

namespace revanto::testing {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Returns an empty pointer when the file cannot be opened or holds no PEM certificate; the file is
// closed in either case.
X509Ptr ReadCertificate(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    X509* cert = file != nullptr ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
    if (file != nullptr) {
        std::fclose(file);
    }
    return X509Ptr(cert, X509_free);
}

// Verifies the server certificate against the CA alone, for a host name or an IP address.
bool Verifies(X509* ca, X509* server, const char* host, bool ip) {
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    // Only the CA is in the store, so verification succeeds only for a chain that ends at this CA.
    X509_STORE_add_cert(store.get(), ca);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    X509_STORE_CTX_init(ctx.get(), store.get(), server, nullptr);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    // The SSL server purpose also requires the certificate to be fit for TLS server use, not just
    // signed by the CA.
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    // IP addresses are matched against IP subject alternative names and host names by name
    // matching; flags 0 keep OpenSSL's default name rules.
    if (ip) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host);
    } else {
        X509_VERIFY_PARAM_set1_host(param, host, 0);
    }
    // X509_verify_cert returns 1 only on full success, so any verification error or setup failure
    // gives false.
    return X509_verify_cert(ctx.get()) == 1;
}

class KvtoolCaTest : public ScratchFolder {};

TEST_F(KvtoolCaTest, CertificateVerifiesForTheLocalAddressesOnly) {
    // make-ca writes ca.pem, server.pem and server.key into the named folder.
    const KvtoolResult r = RunKvtool({"make-ca", Path("ca")});
    ASSERT_EQ(r.status, 0) << r.err;
    X509Ptr ca = ReadCertificate(Path("ca/ca.pem"));
    X509Ptr server = ReadCertificate(Path("ca/server.pem"));
    ASSERT_TRUE(ca && server);

    EXPECT_TRUE(Verifies(ca.get(), server.get(), "127.0.0.1", true));
    EXPECT_TRUE(Verifies(ca.get(), server.get(), "::1", true));
    EXPECT_TRUE(Verifies(ca.get(), server.get(), "localhost", false));
    EXPECT_FALSE(Verifies(ca.get(), server.get(), "127.0.0.2", true));
    EXPECT_FALSE(Verifies(ca.get(), server.get(), "update.belmora.pl", false));
    // The server certificate cannot sign others.
    EXPECT_EQ(X509_check_ca(server.get()), 0);

    // A second CA does not vouch for the first one's certificate.
    ASSERT_EQ(RunKvtool({"make-ca", Path("other")}).status, 0);
    X509Ptr otherCa = ReadCertificate(Path("other/ca.pem"));
    // The first CA's certificate must not verify when only the second CA is in the store.
    EXPECT_FALSE(Verifies(otherCa.get(), server.get(), "127.0.0.1", true));

    struct stat key {};
    ASSERT_EQ(::stat(Path("ca/server.key").c_str(), &key), 0);
    // The private key must be readable and writable by its owner alone.
    EXPECT_EQ(key.st_mode & 0777, 0600u);
}

TEST_F(KvtoolCaTest, ValidityFollowsDays) {
    ASSERT_EQ(RunKvtool({"make-ca", "--days", "400", Path("ca")}).status, 0);
    X509Ptr server = ReadCertificate(Path("ca/server.pem"));
    ASSERT_TRUE(server);
    int days = 0;
    int seconds = 0;
    // ASN1_TIME_diff splits the span into whole days and leftover seconds, so 400 days and an hour
    // gives 400 and 3600.
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(server.get()), X509_get0_notAfter(server.get())), 1);
    EXPECT_EQ(days, 400);  // from an hour ago to 400 days from now: 400 days and an hour
    EXPECT_EQ(seconds, 3600);
}

TEST_F(KvtoolCaTest, TheKeyIsTheOwnersOnlyWhateverTheUmaskAndALinkAtItsNameIsNeverWrittenThrough) {
    // With umask 0 nothing masks permission bits, so the 0600 and 0644 results below come from the
    // tool itself.
    const mode_t saved = ::umask(0);
    const KvtoolResult first = RunKvtool({"make-ca", Path("ca")});
    // Made again over a planted link: the link is replaced, the file it pointed to untouched.
    std::ofstream(Path("elsewhere")) << "untouched";
    std::filesystem::remove(Path("ca/server.key"));
    // The key's name now holds a symlink to a file outside the CA folder.
    std::filesystem::create_symlink(Path("elsewhere"), Path("ca/server.key"));
    const KvtoolResult second = RunKvtool({"make-ca", Path("ca")});
    ::umask(saved);
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(second.status, 0) << second.err;
    struct stat info {};
    // lstat rather than stat, so a symlink left at the name is seen as a link instead of as its
    // target.
    ASSERT_EQ(::lstat(Path("ca/server.key").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(Path("ca/ca.pem").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    std::ifstream in(Path("elsewhere"));
    std::string text;
    in >> text;
    EXPECT_EQ(text, "untouched");
}

TEST_F(KvtoolCaTest, AFolderAnotherUserControlsIsRefused) {
    REVANTO_SKIP_WITHOUT_OTHER_USER();
    // The shared sticky folder lets the other user create the ca folder inside it.
    ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
    const std::string folder = Path("ca");
    // The other user creates ca as a world-writable folder they own.
    ASSERT_EQ(RunAsOtherUser([&] { return ::mkdir(folder.c_str(), 0777) == 0 && ::chmod(folder.c_str(), 0777) == 0; }),
              0);
    ExpectOneLineFailure(RunKvtool({"make-ca", folder}), "nobody else may write");
    // The refusal must come before anything is written into the folder.
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST_F(KvtoolCaTest, UsageErrors) {
    ExpectOneLineFailure(RunKvtool({"make-ca"}), "usage: kvtool make-ca");
    // A zero day count and a missing value for --days are both rejected, and two folder arguments
    // are one too many.
    ExpectOneLineFailure(RunKvtool({"make-ca", "--days", "0", Path("ca")}), "--days");
    ExpectOneLineFailure(RunKvtool({"make-ca", "--days"}), "--days");
    ExpectOneLineFailure(RunKvtool({"make-ca", Path("a"), Path("b")}), "usage");
}

}  // namespace
}  // namespace revanto::testing
