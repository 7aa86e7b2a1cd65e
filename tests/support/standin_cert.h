// Fresh self-signed TLS certificates for tests that run HTTPS servers on 127.0.0.1.
#pragma once

#include <filesystem>
#include <string>

namespace zelqo::test {

struct TestCert {
  std::filesystem::path cert;  // PEM certificate; also the CA file a client is told to trust
  std::filesystem::path key;   // PEM private key
};

// Writes <stem>.crt and <stem>.key into dir: an EC P-256 key and a self-signed certificate for
// CN 127.0.0.1 with the names IP 127.0.0.1 and DNS localhost, valid from an hour ago for 30 days.
// Each call makes a new key, so two certificates never trust each other. Fails the test on error.
TestCert make_test_cert(const std::filesystem::path& dir, const std::string& stem = "standin");

}  // namespace zelqo::test
