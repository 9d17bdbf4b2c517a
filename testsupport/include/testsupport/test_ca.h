#pragma once

#include "testsupport/temp_dir.h"

#include <filesystem>
#include <string>

namespace testsupport {

/// A throw-away certificate authority made when the object is built, with one server certificate it issued
/// for "localhost", 127.0.0.1 and ::1. Nothing is reused between runs: the keys live only in this object and
/// in the temporary folder it removes when it goes. Throws std::runtime_error when OpenSSL fails.
class TestCA {
public:
    TestCA();

    /// The CA certificate (PEM) in a file of its own, for clients that take a trusted CA file.
    const std::filesystem::path& caFile() const { return caFile_; }
    const std::string& caPEM() const { return caPEM_; }
    /// The server's certificate and its private key (PEM), for a TLS server.
    const std::string& serverCertificatePEM() const { return serverCertificatePEM_; }
    const std::string& serverKeyPEM() const { return serverKeyPEM_; }

private:
    TempDir folder_;
    std::filesystem::path caFile_;
    std::string caPEM_;
    std::string serverCertificatePEM_;
    std::string serverKeyPEM_;
};

} // namespace testsupport
