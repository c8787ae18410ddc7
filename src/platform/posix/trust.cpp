#include "platform/trust.h"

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
#include <new>
#include <string_view>

#include "platform/posix/bounded_file.h"
#include "platform/posix/module_file.h"
#include "platform/text.h"

namespace platform {

struct CertContext {
    X509* cert = nullptr;
};

struct TrustStore {
    X509_STORE* store = nullptr;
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

// Whether `cert`, at `depth` of a chain (0: the signer), allows signing code. An extended key usage, when
// present, must list code signing; a CA's may list any usage instead, which restricts nothing. The
// signer's key usage, when present, must allow digital signatures. No extension at all restricts nothing,
// as elsewhere in X.509.
bool AllowsCodeSigning(X509* cert, int depth) {
    const std::uint32_t extendedUsage = X509_get_extended_key_usage(cert);
    const std::uint32_t allowed = depth == 0 ? XKU_CODE_SIGN : (XKU_CODE_SIGN | XKU_ANYEKU);
    if ((extendedUsage & allowed) == 0) return false;
    return depth != 0 || (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) != 0;
}

// The first reason the chain was refused, recorded by the store's verify callback. CMS_verify runs the
// chain check on the calling thread, so a thread-local record is enough.
thread_local int t_chainError = X509_V_OK;

// Called for every fault of the chain check and, once it has passed, for each certificate of the chain in
// turn (ok 1): that is where a certificate that does not allow code signing fails the chain.
int CheckChain(int ok, X509_STORE_CTX* ctx) {
    if (ok) {
        X509* cert = X509_STORE_CTX_get_current_cert(ctx);
        if (cert && AllowsCodeSigning(cert, X509_STORE_CTX_get_error_depth(ctx))) return ok;
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_INVALID_PURPOSE);
        ok = 0;
    }
    if (t_chainError == X509_V_OK) t_chainError = X509_STORE_CTX_get_error(ctx);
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
// by the library's own check because it knows no code-signing purpose (its default S/MIME purpose would
// refuse code-signing certificates); the usages are checked by CheckChain.
StorePtr MakeTrustStore(const std::string& anchorsFile) {
    StorePtr store(X509_STORE_new());
    if (!store) return nullptr;
    // A missing system bundle or anchors file leaves fewer anchors, never more: no error.
    X509_STORE_set_default_paths(store.get());
    if (!anchorsFile.empty()) X509_STORE_load_file(store.get(), anchorsFile.c_str());
    if (X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY) != 1) return nullptr;
    X509_STORE_set_verify_cb(store.get(), CheckChain);
    return store;
}

bool SetRevocationCheck(X509_STORE* store, bool checkRevocation) {
    constexpr unsigned long kCrlFlags = X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL;
    X509_VERIFY_PARAM* param = X509_STORE_get0_param(store);
    return checkRevocation ? X509_VERIFY_PARAM_set_flags(param, kCrlFlags) == 1
                           : X509_VERIFY_PARAM_clear_flags(param, kCrlFlags) == 1;
}

} // namespace

bool ReadDetachedSignature(const std::string& modulePath, std::vector<std::uint8_t>* blob) {
    try {
        if (!blob || modulePath.empty()) return false;
        if (!posix::ReadBoundedFile(modulePath + ".p7s", 0, kMaxSignatureFileSize, blob)) return false;
        return !blob->empty();
    } catch (const std::bad_alloc&) {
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
    } catch (const std::bad_alloc&) {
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

TrustStore* OpenTrustStore(const std::string& trustAnchorsFile) {
    try {
        ErrorQueueScope errors;
        StorePtr store = MakeTrustStore(trustAnchorsFile);
        if (!store) return nullptr;
        auto* handle = new TrustStore;
        handle->store = store.release();
        return handle;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void CloseTrustStore(TrustStore* store) {
    if (!store) return;
    X509_STORE_free(store->store);
    delete store;
}

long WinVerifyTrust(const WINTRUST_DATA& data) {
    try {
        ErrorQueueScope errors;
        CmsPtr cms = DecodeDetachedSignedData(data.signature, data.signatureSize);
        if (!cms) return TRUST_E_NOSIGNATURE;

        ModuleFile openedHere;
        const ModuleFile* module = data.module;
        if (!module) {
            if (!OpenModuleFile(data.filePath, &openedHere)) return TRUST_E_SUBJECT_FORM_UNKNOWN;
            module = &openedHere;
        }
        if (!module->native()) return TRUST_E_SUBJECT_FORM_UNKNOWN;
        const std::vector<std::uint8_t>& content = module->native()->bytes;
        BioPtr contentBio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
        if (!contentBio) return TRUST_E_FAIL;

        StorePtr storeHere;
        X509_STORE* store = data.store ? data.store->store : nullptr;
        if (!store) {
            storeHere = MakeTrustStore(data.trustAnchorsFile);
            store = storeHere.get();
        }
        if (!store) return TRUST_E_FAIL;
        if (!SetRevocationCheck(store, (data.providerFlags & WTD_REVOCATION_CHECK_NONE) == 0)) return TRUST_E_FAIL;

        t_chainError = X509_V_OK;
        const int verified = CMS_verify(cms.get(), nullptr, store, contentBio.get(), nullptr, CMS_BINARY);
        const int chainError = t_chainError;
        t_chainError = X509_V_OK;
        if (verified != 1) {
            // The chain is checked before the content: without a chain error it is the content (or the
            // signature over it) that does not match.
            return chainError != X509_V_OK ? ChainErrorCode(chainError) : TRUST_E_BAD_DIGEST;
        }

        // The signer once more, whatever the chain check called back for.
        STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
        long result = CERT_E_WRONG_USAGE;
        if (signers && sk_X509_num(signers) == 1 && AllowsCodeSigning(sk_X509_value(signers, 0), 0)) result = 0;
        sk_X509_free(signers);
        return result;
    } catch (const std::bad_alloc&) { // out of memory: not trusted
        return TRUST_E_FAIL;
    }
}

} // namespace platform
