#pragma once
// A throw-away certificate authority and a server certificate for a local update server on this machine
// (127.0.0.1, ::1, localhost, and kvupdate.test: a name of the reserved .test domain that resolves nowhere, so a
// client reaches the server by it only through a proxy), for tests and the demo. Keys are ECDSA P-256, signatures
// SHA-256.

#include <filesystem>
#include <string>

namespace revanto {

struct TestCertificates {
    std::string CaPem;         // the CA's self-signed certificate, PEM
    std::string ServerPem;     // the server certificate signed by the CA, PEM
    std::string ServerKeyPem;  // the server's private key, PEM (PKCS#8, unencrypted)
};

// A new CA and a server certificate, valid from an hour ago for `days` days. Throws std::runtime_error when OpenSSL
// fails.
TestCertificates MakeTestCertificates(int days = 30);

// Writes ca.pem, server.pem and server.key (readable by the owner only) into the folder, creating it.
// Throws std::runtime_error when a file cannot be written.
void WriteTestCertificates(const TestCertificates& certificates, const std::filesystem::path& folder);

}  // namespace revanto
