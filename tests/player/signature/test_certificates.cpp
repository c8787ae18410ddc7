/*
 * Builds EC certificates and detached signatures with OpenSSL calls and moves them between memory,
 * PEM files and DER. A Certificate pairs a certificate with its private key, so one that was made
 * or loaded here can serve as issuer for another or as signer of content. Failures are reported
 * through the return value, as nullopt, false or an empty vector, and nothing is thrown for an
 * OpenSSL error. Raw OpenSSL objects are either handed to a shared_ptr at once or freed in the
 * function that created them.
 */
#include "test_certificates.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace sigtest {

namespace {

// The deleter also runs for a null pointer, which X509_free accepts, so a failed OpenSSL call can
// be wrapped directly and tested afterwards.
std::shared_ptr<X509> OwnX509(X509* x) { return std::shared_ptr<X509>(x, X509_free); }
std::shared_ptr<EVP_PKEY> OwnKey(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

bool AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    if (!ext) return false;
    // X509_add_ext stores a copy, so ext is still owned here and is freed whether or not the call
    // succeeded. Position -1 appends.
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

} // namespace

std::optional<Certificate> MakeCodeSigningCertificate(const std::vector<NameEntry>& subject,
                                                      const std::string& altNames,
                                                      const Certificate* issuer) {
    Certificate made;
    made.key = OwnKey(EVP_EC_gen("P-256"));
    made.cert = OwnX509(X509_new());
    if (!made.key || !made.cert) return std::nullopt;
    X509* cert = made.cert.get();

    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return std::nullopt;
    // With the top bit clear, the DER INTEGER needs no leading zero byte and stays within 16
    // octets: a first byte of 0xff becomes 0x7f.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    const bool serialSet = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    if (!serialSet || X509_set_version(cert, X509_VERSION_3) != 1) return std::nullopt;
    if (!X509_gmtime_adj(X509_getm_notBefore(cert), -3600) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 24 * 3600))
        return std::nullopt;

    X509_NAME* name = X509_get_subject_name(cert);
    for (const NameEntry& e : subject) {
        // A plain ASN.1 type (not an MBSTRING_* conversion) is stored as given, past the usual upper bounds.
        X509_NAME_ENTRY* entry = X509_NAME_ENTRY_create_by_NID(
            nullptr, e.nid, e.type, reinterpret_cast<const unsigned char*>(e.value.data()),
            static_cast<int>(e.value.size()));
        if (!entry) return std::nullopt;
        // Position -1 with set 0 appends each entry as its own RDN, so the order of subject is
        // kept and a repeated nid gives a second entry. The name takes a copy, hence the free on
        // both outcomes.
        const bool added = X509_NAME_add_entry(name, entry, -1, 0) == 1;
        X509_NAME_ENTRY_free(entry);
        if (!added) return std::nullopt;
    }
    // When self-signed, the issuer is the certificate itself, so its subject must be complete
    // before it is copied as the issuer name below.
    X509* issuerCert = issuer ? issuer->cert.get() : cert;
    EVP_PKEY* issuerKey = issuer ? issuer->key.get() : made.key.get();
    if (X509_set_issuer_name(cert, X509_get_subject_name(issuerCert)) != 1) return std::nullopt;
    if (X509_set_pubkey(cert, made.key.get()) != 1) return std::nullopt;

    X509V3_CTX ctx;
    // The "hash" value is computed from the subject's public key, which must therefore be set
    // already. "keyid" is copied from the issuer's subject key identifier, an extension that
    // certificates made here carry.
    X509V3_set_ctx(&ctx, issuerCert, cert, nullptr, nullptr, 0);
    if (!AddExtension(cert, &ctx, NID_basic_constraints, "critical,CA:FALSE") ||
        !AddExtension(cert, &ctx, NID_key_usage, "critical,digitalSignature") ||
        !AddExtension(cert, &ctx, NID_ext_key_usage, "codeSigning") ||
        !AddExtension(cert, &ctx, NID_subject_key_identifier, "hash") ||
        (issuer && !AddExtension(cert, &ctx, NID_authority_key_identifier, "keyid")))
        return std::nullopt;
    if (!altNames.empty() && !AddExtension(cert, &ctx, NID_subject_alt_name, altNames.c_str())) return std::nullopt;
    // Signing comes last because the signature covers the names, key and extensions. X509_sign
    // returns the signature's length, so success is any positive value rather than 1.
    if (X509_sign(cert, issuerKey, EVP_sha256()) <= 0) return std::nullopt;
    return made;
}

std::optional<Certificate> LoadCertificate(const std::string& certPemPath, const std::string& keyPemPath) {
    Certificate loaded;
    if (BIO* in = BIO_new_file(certPemPath.c_str(), "r")) {
        loaded.cert = OwnX509(PEM_read_bio_X509(in, nullptr, nullptr, nullptr));
        BIO_free(in);
    }
    if (BIO* in = BIO_new_file(keyPemPath.c_str(), "r")) {
        loaded.key = OwnKey(PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr));
        BIO_free(in);
    }
    if (!loaded.cert || !loaded.key) return std::nullopt;
    return loaded;
}

bool SaveCertificate(const Certificate& certificate, const std::string& certPemPath, const std::string& keyPemPath) {
    BIO* certOut = BIO_new_file(certPemPath.c_str(), "w");
    bool ok = certOut && PEM_write_bio_X509(certOut, certificate.cert.get()) == 1;
    BIO_free(certOut);
    BIO* keyOut = BIO_new_file(keyPemPath.c_str(), "w");
    // A null cipher writes the key unencrypted, so LoadCertificate can read it back without a
    // passphrase.
    ok = ok && keyOut &&
         PEM_write_bio_PrivateKey(keyOut, certificate.key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    BIO_free(keyOut);
    return ok;
}

std::vector<std::uint8_t> CertificateDer(const Certificate& certificate) {
    std::vector<std::uint8_t> der;
    unsigned char* out = nullptr;
    // Because out starts null, i2d_X509 allocates the buffer itself, and it must be released with
    // OPENSSL_free. A negative length leaves der empty.
    const int length = i2d_X509(certificate.cert.get(), &out);
    if (length > 0) der.assign(out, out + length);
    OPENSSL_free(out);
    return der;
}

std::vector<std::uint8_t> SignDetached(const Certificate& signer, const std::string& content) {
    std::vector<std::uint8_t> der;
    // The memory BIO reads content in place without copying it. The explicit size keeps any NUL
    // bytes inside the content.
    BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    // CMS_BINARY digests the bytes as they are, with no line-ending conversion, so a lone "\n"
    // stays one byte. CMS_DETACHED leaves the content out of the result, so a verifier has to be
    // given the same bytes separately.
    CMS_ContentInfo* cms =
        in ? CMS_sign(signer.cert.get(), signer.key.get(), nullptr, in, CMS_BINARY | CMS_DETACHED) : nullptr;
    if (cms) {
        unsigned char* out = nullptr;
        const int length = i2d_CMS_ContentInfo(cms, &out);
        if (length > 0) der.assign(out, out + length);
        OPENSSL_free(out);
        CMS_ContentInfo_free(cms);
    }
    BIO_free(in);
    return der;
}

} // namespace sigtest
