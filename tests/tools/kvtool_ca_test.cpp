// kvtool make-ca: a CA and a server certificate that OpenSSL verifies for 127.0.0.1, ::1 and localhost.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "fixtures/kvtool_run.h"

namespace revanto::testing {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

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
    X509_STORE_add_cert(store.get(), ca);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    X509_STORE_CTX_init(ctx.get(), store.get(), server, nullptr);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    if (ip) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host);
    } else {
        X509_VERIFY_PARAM_set1_host(param, host, 0);
    }
    return X509_verify_cert(ctx.get()) == 1;
}

class KvtoolCaTest : public ScratchFolder {};

TEST_F(KvtoolCaTest, CertificateVerifiesForTheLocalAddressesOnly) {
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
    EXPECT_FALSE(Verifies(otherCa.get(), server.get(), "127.0.0.1", true));

    struct stat key {};
    ASSERT_EQ(::stat(Path("ca/server.key").c_str(), &key), 0);
    EXPECT_EQ(key.st_mode & 0777, 0600u);
}

TEST_F(KvtoolCaTest, ValidityFollowsDays) {
    ASSERT_EQ(RunKvtool({"make-ca", "--days", "400", Path("ca")}).status, 0);
    X509Ptr server = ReadCertificate(Path("ca/server.pem"));
    ASSERT_TRUE(server);
    int days = 0;
    int seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(server.get()), X509_get0_notAfter(server.get())), 1);
    EXPECT_EQ(days, 400);  // from an hour ago to 400 days from now: 400 days and an hour
    EXPECT_EQ(seconds, 3600);
}

TEST_F(KvtoolCaTest, UsageErrors) {
    ExpectOneLineFailure(RunKvtool({"make-ca"}), "usage: kvtool make-ca");
    ExpectOneLineFailure(RunKvtool({"make-ca", "--days", "0", Path("ca")}), "--days");
    ExpectOneLineFailure(RunKvtool({"make-ca", "--days"}), "--days");
    ExpectOneLineFailure(RunKvtool({"make-ca", Path("a"), Path("b")}), "usage");
}

}  // namespace
}  // namespace revanto::testing
