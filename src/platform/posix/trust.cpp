#include "platform/trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/text.h"

namespace platform {

struct CertContext {
    X509* cert = nullptr;
};

namespace {

struct CmsDeleter {
    void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};
struct StoreDeleter {
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct BioDeleter {
    void operator()(BIO* p) const { BIO_free(p); }
};
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsDeleter>;
using StorePtr = std::unique_ptr<X509_STORE, StoreDeleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// Whatever OpenSSL queues while we work is ours to drop, so that other users of the library on this thread
// (TLS) never see our errors.
class ErrorQueueScope {
public:
    ErrorQueueScope() { ERR_set_mark(); }
    ~ErrorQueueScope() { ERR_pop_to_mark(); }
    ErrorQueueScope(const ErrorQueueScope&) = delete;
    ErrorQueueScope& operator=(const ErrorQueueScope&) = delete;
};

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads a whole regular file of at most `maxSize` bytes. A file that grows past the limit while it is read
// is refused too. Opened without blocking, so that a FIFO or device in its place cannot stall the caller
// (non-blocking has no effect on regular files).
bool ReadBoundedFile(const std::string& path, std::uint64_t maxSize, std::vector<std::uint8_t>* out) {
    out->clear();
    FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return false;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > maxSize) return false;
    out->resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    for (;;) {
        if (got == out->size()) {
            if (out->size() > maxSize) return false;
            out->resize(std::min<std::uint64_t>(out->size() * 2, maxSize + 1));
        }
        ssize_t n = read(fd.get(), out->data() + got, out->size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > maxSize) return false;
    out->resize(got);
    return true;
}

// The one shape of signature accepted: DER SignedData, nothing after it, detached, exactly one signer.
CmsPtr DecodeDetachedSignedData(const std::uint8_t* blob, std::size_t size) {
    if (!blob || size == 0 || size > static_cast<std::size_t>(LONG_MAX)) return nullptr;
    const unsigned char* p = blob;
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(size)));
    if (!cms || p != blob + size) return nullptr;
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return nullptr;
    if (CMS_is_detached(cms.get()) != 1) return nullptr;
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    if (!signers || sk_CMS_SignerInfo_num(signers) != 1) return nullptr;
    return cms;
}

std::u16string NameText(const ASN1_STRING* value) {
    if (!value) return {};
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0) return {};
    std::u16string text = Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(utf8), length));
    OPENSSL_free(utf8);
    return text;
}

std::u16string SimpleDisplayName(X509* cert) {
    const X509_NAME* subject = X509_get_subject_name(cert);
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
        int index = X509_NAME_get_index_by_NID(subject, nid, -1);
        if (index >= 0) return NameText(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    }
    std::u16string name;
    auto* altNames = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (altNames) {
        for (int i = 0; i < sk_GENERAL_NAME_num(altNames); ++i) {
            const GENERAL_NAME* alt = sk_GENERAL_NAME_value(altNames, i);
            if (alt->type == GEN_EMAIL) {
                name = NameText(alt->d.rfc822Name);
                break;
            }
        }
        GENERAL_NAMES_free(altNames);
    }
    return name;
}

// The first reason the chain was refused, recorded by the store's verify callback. CMS_verify runs the
// chain check on the calling thread, so a thread-local record is enough.
thread_local int t_chainError = X509_V_OK;

int RecordChainError(int ok, X509_STORE_CTX* ctx) {
    if (!ok && t_chainError == X509_V_OK) t_chainError = X509_STORE_CTX_get_error(ctx);
    return ok;
}

long ChainErrorCode(int error) {
    switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return CERT_E_EXPIRED;
    case X509_V_ERR_CERT_REVOKED:
        return CERT_E_REVOKED;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_CRL_PATH_VALIDATION_ERROR:
        return CERT_E_REVOCATION_FAILURE;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
        return CERT_E_UNTRUSTEDROOT;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return CERT_E_CHAINING;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
        return TRUST_E_CERT_SIGNATURE;
    case X509_V_ERR_INVALID_PURPOSE:
        return CERT_E_WRONG_USAGE;
    default:
        return TRUST_E_FAIL;
    }
}

// The system's trust store plus the extra anchors (and CRLs) of `anchorsFile`. Every purpose is accepted
// in the chain because the library knows no code-signing purpose (its default S/MIME purpose would refuse
// code-signing certificates); the signer's usage is checked by WinVerifyTrust itself.
StorePtr MakeTrustStore(const std::string& anchorsFile, bool checkRevocation) {
    StorePtr store(X509_STORE_new());
    if (!store) return nullptr;
    // A missing system bundle or anchors file leaves fewer anchors, never more: no error.
    X509_STORE_set_default_paths(store.get());
    if (!anchorsFile.empty()) X509_STORE_load_file(store.get(), anchorsFile.c_str());
    if (X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY) != 1) return nullptr;
    if (checkRevocation &&
        X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL) != 1)
        return nullptr;
    X509_STORE_set_verify_cb(store.get(), RecordChainError);
    return store;
}

} // namespace

bool ReadDetachedSignature(const std::string& modulePath, std::vector<std::uint8_t>* blob) {
    try {
        if (!blob || modulePath.empty()) return false;
        if (!ReadBoundedFile(modulePath + ".p7s", kMaxSignatureFileSize, blob)) return false;
        return !blob->empty();
    } catch (...) {
        if (blob) blob->clear();
        return false;
    }
}

bool CryptVerifyMessageSignature(const std::uint8_t* blob, std::size_t size, PCCERT_CONTEXT* signer) {
    if (!signer) return false;
    *signer = nullptr;
    ErrorQueueScope errors;
    CmsPtr cms = DecodeDetachedSignedData(blob, size);
    if (!cms) return false;
    // Finds the signer's certificate among the message's certificates and binds it to the signer info.
    if (CMS_set1_signers_certs(cms.get(), nullptr, 0) < 0) return false;
    CMS_SignerInfo* info = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
    X509* cert = nullptr;
    CMS_SignerInfo_get0_algs(info, nullptr, &cert, nullptr, nullptr);
    if (!cert) return false;
    // The signature over the signed attributes needs no content; without signed attributes it covers the
    // content itself and is left to WinVerifyTrust.
    if (CMS_signed_get_attr_count(info) > 0 && CMS_SignerInfo_verify(info) != 1) return false;
    auto* context = new (std::nothrow) CertContext;
    if (!context) return false;
    if (X509_up_ref(cert) != 1) {
        delete context;
        return false;
    }
    context->cert = cert;
    *signer = context;
    return true;
}

void CertFreeCertificateContext(PCCERT_CONTEXT cert) {
    if (!cert) return;
    X509_free(cert->cert);
    delete cert;
}

std::uint32_t CertGetNameString(PCCERT_CONTEXT cert, std::uint32_t type, std::uint32_t /*flags*/, char16_t* name,
                                std::uint32_t size) {
    std::u16string text;
    try {
        if (cert && cert->cert && type == CERT_NAME_SIMPLE_DISPLAY_TYPE) {
            ErrorQueueScope errors;
            text = SimpleDisplayName(cert->cert);
        }
    } catch (...) {
        text.clear();
    }
    if (text.size() >= UINT32_MAX) text.resize(UINT32_MAX - 1);
    const auto needed = static_cast<std::uint32_t>(text.size() + 1);
    if (!name || size == 0) return needed;
    const std::uint32_t units = std::min(needed - 1, size - 1);
    std::copy_n(text.data(), units, name);
    name[units] = u'\0';
    return units + 1;
}

long WinVerifyTrust(const WINTRUST_DATA& data) {
    try {
        ErrorQueueScope errors;
        CmsPtr cms = DecodeDetachedSignedData(data.signature, data.signatureSize);
        if (!cms) return TRUST_E_NOSIGNATURE;

        std::vector<std::uint8_t> content;
        if (!ReadBoundedFile(data.filePath, kMaxModuleFileSize, &content)) return TRUST_E_SUBJECT_FORM_UNKNOWN;
        BioPtr contentBio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
        if (!contentBio) return TRUST_E_FAIL;

        const bool checkRevocation = (data.providerFlags & WTD_REVOCATION_CHECK_NONE) == 0;
        StorePtr store = MakeTrustStore(data.trustAnchorsFile, checkRevocation);
        if (!store) return TRUST_E_FAIL;

        t_chainError = X509_V_OK;
        const int verified = CMS_verify(cms.get(), nullptr, store.get(), contentBio.get(), nullptr, CMS_BINARY);
        const int chainError = t_chainError;
        t_chainError = X509_V_OK;
        if (verified != 1) {
            // The chain is checked before the content: without a chain error it is the content (or the
            // signature over it) that does not match.
            return chainError != X509_V_OK ? ChainErrorCode(chainError) : TRUST_E_BAD_DIGEST;
        }

        STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
        long result = CERT_E_WRONG_USAGE;
        if (signers && sk_X509_num(signers) == 1) {
            // No extended key usage at all means every usage, as elsewhere in X.509.
            const std::uint32_t usage = X509_get_extended_key_usage(sk_X509_value(signers, 0));
            if (usage & XKU_CODE_SIGN) result = 0;
        }
        sk_X509_free(signers);
        return result;
    } catch (...) {
        return TRUST_E_FAIL;
    }
}

} // namespace platform
