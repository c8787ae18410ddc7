// Certificates with names that the openssl tool will not write (over-long or with a NUL inside), made
// with the library directly, and detached signatures made in process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace sigtest {

// One subject attribute: `nid` and ASN.1 string `type` (V_ASN1_UTF8STRING, V_ASN1_BMPSTRING, ...), with
// `value` the bytes of that encoding, set as they are (no length limits applied).
struct NameEntry {
    int nid;
    int type;
    std::string value;
};

struct Certificate {
    std::shared_ptr<X509> cert;
    std::shared_ptr<EVP_PKEY> key;
};

// An EC P-256 code-signing certificate valid from an hour ago for a year, issued by `issuer`, self-signed
// when it is null. `altNames` (as in openssl's configuration: "DNS:a.test,email:b@c.test"), when not
// empty, make a subject alternative name extension.
std::optional<Certificate> MakeCodeSigningCertificate(const std::vector<NameEntry>& subject,
                                                      const std::string& altNames,
                                                      const Certificate* issuer);
std::optional<Certificate> LoadCertificate(const std::string& certPemPath, const std::string& keyPemPath);
bool SaveCertificate(const Certificate& certificate, const std::string& certPemPath, const std::string& keyPemPath);
std::vector<std::uint8_t> CertificateDer(const Certificate& certificate);

// A detached DER SignedData over `content` by `signer` (with signed attributes); empty on failure.
std::vector<std::uint8_t> SignDetached(const Certificate& signer, const std::string& content);

} // namespace sigtest
