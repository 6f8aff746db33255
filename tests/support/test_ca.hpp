// A throw-away certificate authority for local TLS peers (a test relay over wss, an HTTPS test
// server): a CA certificate and a server certificate it signed, valid for "localhost",
// 127.0.0.1 and ::1, made with OpenSSL at test time (P-256 keys, valid from an hour ago for two
// days) and written as PEM files into a temporary directory that lives as long as the object.
//
// Clients trust the CA through `ca_pem()` (see test_trust.hpp for the relay websocket); servers
// load `server()`'s files.
#pragma once

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace tavrel::test {

struct TlsServerFiles {
  std::filesystem::path cert;  // PEM certificate
  std::filesystem::path key;   // PEM private key (unencrypted)
};

class TestCa {
 public:
  // Throws std::runtime_error when OpenSSL fails (a broken test setup).
  TestCa();

  const std::string& ca_pem() const { return ca_pem_; }
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  TlsServerFiles server() const { return {dir_ / "server.pem", dir_ / "server.key"}; }

 private:
  TempDir dir_;
  std::string ca_pem_;
};

}  // namespace tavrel::test
