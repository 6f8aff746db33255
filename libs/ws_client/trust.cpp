/*
 * Loads the built-in PEM root certificates once per process and adds them, with any test roots, to
 * an OpenSSL store the caller passes in. built_in parses every root on first use and keeps either
 * all of them or the first parse error. add_trusted_roots returns that cached error on each call,
 * or adds each cached certificate and then parses and adds the test roots afresh.
 */
#include "ws_client/detail/trust.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <memory>

#include "ws_client/detail/built_in_roots.hpp"

namespace tavrel::ws_client::detail {
namespace {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

expected<X509Ptr, std::string> read_pem(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return unexpected(std::string("out of memory"));
  // Only the first certificate in the PEM text is read.
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    // Clearing the queue keeps this failure from showing up in a later OpenSSL error check on the
    // same thread.
    ERR_clear_error();
    return unexpected(std::string("a root certificate cannot be read"));
  }
  return cert;
}

// The built-in roots are parsed once per process and shared by every TLS context.
struct BuiltIn {
  std::vector<X509Ptr> certs;
  std::string error;
};

const BuiltIn& built_in() {
  // The lambda runs once; a static local's initialization is thread-safe, so concurrent first
  // calls wait for it.
  static const BuiltIn roots = [] {
    BuiltIn out;
    for (std::string_view pem : built_in_roots()) {
      auto cert = read_pem(pem);
      if (!cert) {
        out.error = cert.error();
        // All or nothing: after one bad root no certificate is kept, and a non-empty error marks
        // the failure.
        out.certs.clear();
        break;
      }
      out.certs.push_back(std::move(*cert));
    }
    return out;
  }();
  return roots;
}

}  // namespace

expected<void, std::string> add_trusted_roots(X509_STORE* store) {
  const BuiltIn& roots = built_in();
  // A parse failure is cached, so every later call returns the same error without retrying.
  if (!roots.error.empty()) return unexpected(roots.error);
  for (const auto& cert : roots.certs) {
    // Adding a certificate the store already holds is harmless; any other failure is not.
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      ERR_clear_error();
      return unexpected(std::string("a root certificate cannot be added to the trust store"));
    }
  }
  // The hook is used only when it is non-null; its roots are parsed on each call, not cached.
  if (test_hook::extra_trusted_roots_pem != nullptr) {
    for (const std::string& pem : test_hook::extra_trusted_roots_pem()) {
      auto cert = read_pem(pem);
      if (!cert) return unexpected(cert.error());
      if (X509_STORE_add_cert(store, cert->get()) != 1) {
        ERR_clear_error();
        return unexpected(std::string("a test root cannot be added to the trust store"));
      }
    }
  }
  return {};
}

}  // namespace tavrel::ws_client::detail
