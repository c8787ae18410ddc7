// Code signatures of module files, in the manner of Authenticode, CryptoAPI and WinVerifyTrust.
// A module "X" is signed by a detached CMS SignedData (DER) in the file "X.p7s" beside it. A certificate
// chain is trusted when it ends in the system's trust store or in the PEM file of extra trust anchors
// (which may also hold CRLs); every certificate of the chain must allow code signing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/module.h"

namespace platform {

// Results of WinVerifyTrust, with the values of their Windows namesakes.
constexpr long TRUST_E_NOSIGNATURE = static_cast<long>(0x800B0100);
constexpr long TRUST_E_SUBJECT_FORM_UNKNOWN = static_cast<long>(0x800B0003);
constexpr long TRUST_E_BAD_DIGEST = static_cast<long>(0x80096010);
constexpr long TRUST_E_CERT_SIGNATURE = static_cast<long>(0x80096004);
constexpr long TRUST_E_FAIL = static_cast<long>(0x800B010B);
constexpr long CERT_E_EXPIRED = static_cast<long>(0x800B0101);
constexpr long CERT_E_UNTRUSTEDROOT = static_cast<long>(0x800B0109);
constexpr long CERT_E_CHAINING = static_cast<long>(0x800B010A);
constexpr long CERT_E_REVOKED = static_cast<long>(0x800B010C);
constexpr long CERT_E_REVOCATION_FAILURE = static_cast<long>(0x800B010E);
constexpr long CERT_E_WRONG_USAGE = static_cast<long>(0x800B0110);

// Provider flags of WinVerifyTrust: revocation data only from what is at hand (the trust-anchor file and
// the system's certificate directory), or no revocation check at all.
constexpr std::uint32_t WTD_REVOCATION_CHECK_NONE = 0x00000010;
constexpr std::uint32_t WTD_CACHE_ONLY_URL_RETRIEVAL = 0x00001000;

constexpr std::uint32_t CERT_NAME_SIMPLE_DISPLAY_TYPE = 4;

// Size beyond which a file is not taken for a signature (a module's limit is in module.h).
constexpr std::uint64_t kMaxSignatureFileSize = 1ull << 20;

struct CertContext;
using PCCERT_CONTEXT = const CertContext*;

// Reads the detached signature that belongs to the module at `modulePath` ("<modulePath>.p7s") into *blob.
// False when it is missing, unreadable, empty or larger than kMaxSignatureFileSize.
bool ReadDetachedSignature(const std::string& modulePath, std::vector<std::uint8_t>* blob);

// Decodes `blob` as DER CMS SignedData with no bytes after it, detached (no content inside) and with exactly
// one signer; checks that signer's signature over its signed attributes (when it has any) and hands out its
// certificate in *signer, to be freed with CertFreeCertificateContext. Neither trust nor the module's
// content is examined here. False (and *signer null) otherwise.
bool CryptVerifyMessageSignature(const std::uint8_t* blob, std::size_t size, PCCERT_CONTEXT* signer);
void CertFreeCertificateContext(PCCERT_CONTEXT cert);

// As CertGetNameStringW with CERT_NAME_SIMPLE_DISPLAY_TYPE: the subject's first common name, else its first
// organisational unit, organisation or e-mail address attribute, else the first e-mail address among its
// alternative names, else "". With `name` null (or `size` 0) returns the length needed in UTF-16 units with
// the terminator; otherwise writes at most `size` - 1 units and a terminator and returns the units written
// with the terminator. Other types give "" (1).
std::uint32_t CertGetNameString(PCCERT_CONTEXT cert, std::uint32_t type, std::uint32_t flags, char16_t* name,
                                std::uint32_t size);

// The anchors that a chain may end in: the system's trust store plus the extra anchors (and CRLs) of a PEM
// file, loaded once for all the trust calls of one check. On Windows there is nothing to load: Windows
// trusts what its own certificate stores trust. Not for two threads at once.
struct TrustStore;
// Null when the store cannot be made; a missing system bundle or anchors file only leaves fewer anchors.
TrustStore* OpenTrustStore(const std::string& trustAnchorsFile);
void CloseTrustStore(TrustStore* store);

// What WinVerifyTrust checks: the module file, its signature and how.
struct WINTRUST_DATA {
    std::string filePath;                    // the module, opened for this call when `module` is null
    const ModuleFile* module = nullptr;      // the module as opened for its load; its path is not opened again
    const std::uint8_t* signature = nullptr; // its detached signature (DER)
    std::size_t signatureSize = 0;
    TrustStore* store = nullptr;             // the anchors; null: loaded for this call from trustAnchorsFile
    std::string trustAnchorsFile;            // extra trust anchors and CRLs (PEM); empty: the system store alone
    std::uint32_t providerFlags = 0;         // WTD_CACHE_ONLY_URL_RETRIEVAL or WTD_REVOCATION_CHECK_NONE
};

// 0 when the signature is a one-signer detached SignedData over exactly the module's bytes, by a signer whose
// chain is trusted and valid now (and, unless WTD_REVOCATION_CHECK_NONE, not revoked by a CRL at hand; no CRL
// at hand is a failure), and when every certificate of that chain allows code signing: one with an extended
// key usage must list code signing (a CA's may list any usage instead), and the signer's key usage, when
// it has one, must allow digital signatures. Otherwise TRUST_E_NOSIGNATURE (not a signature of that
// shape), TRUST_E_SUBJECT_FORM_UNKNOWN (the module is not a readable plain file within the size limit),
// TRUST_E_BAD_DIGEST (the content or the signature does not match), CERT_E_WRONG_USAGE (a certificate of
// the chain does not allow code signing) or the code of the first fault found in the chain.
long WinVerifyTrust(const WINTRUST_DATA& data);

} // namespace platform
