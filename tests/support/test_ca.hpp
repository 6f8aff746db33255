// A certificate authority made at test time, and a server certificate it signs, for tests that
// run a local TLS server. Nothing is read from or written to disk; every call makes new keys
// (ECDSA P-256), so no private key lives in the source tree.
#pragma once

#include <string>
#include <vector>

namespace tavrel::test {

struct TestCertificates {
  std::string ca_pem;           // the authority's certificate: what a test client trusts
  std::string server_cert_pem;  // the server's certificate, signed by the authority
  std::string server_key_pem;   // the server's private key
};

// A fresh authority and a server certificate valid for the given DNS names and IP addresses
// (subject alternative names), valid from an hour ago for a day. Throws std::runtime_error if
// OpenSSL fails (a broken test environment).
TestCertificates make_test_certificates(const std::vector<std::string>& dns_names = {"localhost"},
                                        const std::vector<std::string>& ip_addresses = {
                                            "127.0.0.1"});

}  // namespace tavrel::test
