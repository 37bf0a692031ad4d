// Throwaway X.509 certificates for TLS tests, made at test time with GnuTLS: a CA, and server
// certificates it signs for given DNS names and IP addresses. ECDSA P-256 keys, valid from an
// hour ago for a day.
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

namespace wendrel::test {

// Both fields are PEM text; server() fills the certificate and its private key together.
struct TestKeyPair {
  std::string certificate_pem;
  std::string key_pem;
};

// The CA's certificate and key handles belong to this object from construction until destruction,
// and server() signs with them. Copying is deleted because a copy would free the same GnuTLS
// handles twice.
class TestCertificates {
 public:
  // A self-signed CA called `name`.
  explicit TestCertificates(const std::string& name = "wendrel test CA") {
    ca_key_ = new_key();
    check(gnutls_x509_crt_init(&ca_), "crt_init");
    // The CA always takes serial 1. `serial_` starts at 1 and is incremented before use, so the
    // first server certificate gets 2, and serials stay unique within this CA.
    fill(ca_, ca_key_, name, 1);
    // CA flag set; a negative path length leaves the chain depth under this CA unlimited.
    check(gnutls_x509_crt_set_basic_constraints(ca_, 1, -1), "basic constraints");
    check(gnutls_x509_crt_set_key_usage(ca_, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN),
          "key usage");
    // The certificate is signed with its own key, which is what makes it self-signed.
    check(gnutls_x509_crt_sign2(ca_, ca_, ca_key_, GNUTLS_DIG_SHA256, 0), "sign CA");
    ca_pem_ = export_crt(ca_);
  }
  ~TestCertificates() {
    gnutls_x509_crt_deinit(ca_);
    gnutls_x509_privkey_deinit(ca_key_);
  }
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  const std::string& ca_pem() const { return ca_pem_; }

  // A server certificate for `dns_names` and IPv4 `addresses`, signed by this CA.
  TestKeyPair server(const std::vector<std::string>& dns_names,
                     const std::vector<std::array<std::uint8_t, 4>>& addresses) {
    gnutls_x509_privkey_t key = new_key();
    gnutls_x509_crt_t crt = nullptr;
    check(gnutls_x509_crt_init(&crt), "crt_init");
    // The common name is the first DNS name, or "server" when no names are given.
    fill(crt, key, dns_names.empty() ? "server" : dns_names.front(), ++serial_);
    // A server certificate is not a CA and cannot sign other certificates.
    check(gnutls_x509_crt_set_basic_constraints(crt, 0, -1), "basic constraints");
    check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "key usage");
    check(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0), "purpose");
    for (const auto& name : dns_names) {
      check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(),
                                                 static_cast<unsigned>(name.size()),
                                                 GNUTLS_FSAN_APPEND),
            "dns name");
    }
    for (const auto& address : addresses) {
      // Each address is put in as its four raw bytes, in the array's order.
      check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, address.data(),
                                                 static_cast<unsigned>(address.size()),
                                                 GNUTLS_FSAN_APPEND),
            "ip address");
    }
    check(gnutls_x509_crt_sign2(crt, ca_, ca_key_, GNUTLS_DIG_SHA256, 0), "sign server");
    // Both are exported while their handles are still live, before the deinit calls below.
    TestKeyPair out{export_crt(crt), export_key(key)};
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
    return out;
  }

 private:
  // GnuTLS reports failure with a negative code; this turns the failure into an exception naming
  // the step that failed and giving the library's message.
  static void check(int rc, const char* what) {
    if (rc < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rc));
  }

  static gnutls_x509_privkey_t new_key() {
    gnutls_x509_privkey_t key = nullptr;
    check(gnutls_x509_privkey_init(&key), "privkey_init");
    check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                       GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
          "generate key");
    return key;
  }

  static void fill(gnutls_x509_crt_t crt, gnutls_x509_privkey_t key, const std::string& name,
                   unsigned serial) {
    const std::time_t now = std::time(nullptr);
    check(gnutls_x509_crt_set_version(crt, 3), "version");
    // The serial goes in as two big-endian bytes, and only its low 16 bits are kept: 258 becomes
    // {1, 2}.
    const std::array<unsigned char, 2> number{static_cast<unsigned char>(serial >> 8),
                                              static_cast<unsigned char>(serial)};
    check(gnutls_x509_crt_set_serial(crt, number.data(), number.size()), "serial");
    check(gnutls_x509_crt_set_activation_time(crt, now - 3600), "activation");
    check(gnutls_x509_crt_set_expiration_time(crt, now + 86400), "expiration");
    check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(),
                                        static_cast<unsigned>(name.size())),
          "common name");
    check(gnutls_x509_crt_set_key(crt, key), "set key");
  }

  static std::string export_crt(gnutls_x509_crt_t crt) {
    gnutls_datum_t out{};
    check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out), "export certificate");
    // export2 allocates the buffer, so the bytes are copied into the string before gnutls_free
    // releases it.
    std::string pem(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_free(out.data);
    return pem;
  }

  static std::string export_key(gnutls_x509_privkey_t key) {
    gnutls_datum_t out{};
    check(gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &out), "export key");
    std::string pem(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_free(out.data);
    return pem;
  }

  gnutls_x509_crt_t ca_ = nullptr;
  gnutls_x509_privkey_t ca_key_ = nullptr;
  std::string ca_pem_;
  unsigned serial_ = 1;
};

}  // namespace wendrel::test
