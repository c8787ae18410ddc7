// Authenticode on Windows: the module's one certificate-table entry (image help), its PKCS#7 signature
// and signer (CryptoAPI), and WinVerifyTrust with the generic verify action. The trust-anchor file of the
// Linux build has no part here: Windows trusts what its own certificate stores trust.
#include "platform/trust.h"

#include "platform/win32/win32_util.h"

#include <imagehlp.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstring>
#include <new>
#include "platform/win32/unmacro.h"

static_assert(sizeof(WINTRUST_FILE_INFO) == 32, "WINTRUST_FILE_INFO");
static_assert(sizeof(WINTRUST_DATA) == 80, "WINTRUST_DATA");
static_assert(sizeof(CRYPT_VERIFY_MESSAGE_PARA) == 32, "CRYPT_VERIFY_MESSAGE_PARA");
// The portable constants carry the Windows values.
static_assert(WTD_REVOCATION_CHECK_NONE == 0x10 && WTD_CACHE_ONLY_URL_RETRIEVAL == 0x1000, "provider flags");
static_assert(CERT_NAME_SIMPLE_DISPLAY_TYPE == 4, "name type");

namespace {
PCCERT_CONTEXT Native(platform::PCCERT_CONTEXT cert) { return reinterpret_cast<PCCERT_CONTEXT>(cert); }
HWND NoWindow() { return static_cast<HWND>(INVALID_HANDLE_VALUE); }
} // namespace

namespace platform {

namespace {

// {00AAC56B-CD44-11D0-8CC2-00C04FC295EE}
const ::GUID kGenericVerifyV2 = {0x00AAC56B, 0xCD44, 0x11D0, {0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};

constexpr DWORD kCertificateHeaderBytes = 8; // dwLength, wRevision, wCertificateType

} // namespace

// On Windows the signature is embedded: exactly one entry of the module's certificate table, read with
// its header, handed out as the PKCS#7 blob that follows the header.
bool ReadDetachedSignature(const std::string& modulePath, std::vector<std::uint8_t>* blob) {
    if (!blob) return false;
    blob->clear();
    const std::u16string path = win32::WindowsPath(modulePath);
    ::HANDLE file = ::CreateFileW(win32::W(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_RANDOM_ACCESS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;

    DWORD count = 0;
    if (!::ImageEnumerateCertificates(file, CERT_SECTION_TYPE_ANY, &count, nullptr, 0) || count != 1) {
        ::CloseHandle(file);
        return false;
    }
    WIN_CERTIFICATE header{};
    header.wRevision = WIN_CERT_REVISION_1_0;
    if (!::ImageGetCertificateHeader(file, 0, &header) || header.dwLength <= kCertificateHeaderBytes ||
        header.dwLength > kMaxSignatureFileSize) {
        ::CloseHandle(file);
        return false;
    }
    std::vector<std::uint8_t> entry(header.dwLength, 0);
    auto* certificate = reinterpret_cast<WIN_CERTIFICATE*>(entry.data());
    certificate->dwLength = header.dwLength;
    certificate->wRevision = WIN_CERT_REVISION_1_0;
    DWORD length = header.dwLength;
    const BOOL read = ::ImageGetCertificateData(file, 0, certificate, &length);
    ::CloseHandle(file); // closed right after the read, whatever its outcome
    if (!read) return false;
    const DWORD entryLength = certificate->dwLength < header.dwLength ? certificate->dwLength : header.dwLength;
    if (entryLength <= kCertificateHeaderBytes) return false;
    blob->assign(entry.begin() + kCertificateHeaderBytes, entry.begin() + entryLength);
    return true;
}

bool CryptVerifyMessageSignature(const std::uint8_t* blob, std::size_t size, platform::PCCERT_CONTEXT* signer) {
    if (!signer) return false;
    *signer = nullptr;
    if (!blob || size == 0 || size > 0xFFFFFFFFu) return false;
    CRYPT_VERIFY_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgAndCertEncodingType = PKCS_7_ASN_ENCODING | X509_ASN_ENCODING;
    para.hCryptProv = 0;
    para.pfnGetSignerCertificate = nullptr;
    para.pvGetArg = nullptr;
    ::PCCERT_CONTEXT cert = nullptr;
    if (!::CryptVerifyMessageSignature(&para, 0, blob, static_cast<DWORD>(size), nullptr, nullptr, &cert) || !cert) {
        if (cert) ::CertFreeCertificateContext(cert);
        return false;
    }
    *signer = reinterpret_cast<platform::PCCERT_CONTEXT>(cert);
    return true;
}

void CertFreeCertificateContext(platform::PCCERT_CONTEXT cert) {
    if (cert) ::CertFreeCertificateContext(Native(cert));
}

std::uint32_t CertGetNameString(platform::PCCERT_CONTEXT cert, std::uint32_t type, std::uint32_t flags,
                                char16_t* name, std::uint32_t size) {
    if (!cert) return 1;
    return ::CertGetNameStringW(Native(cert), type, flags, nullptr, reinterpret_cast<wchar_t*>(name), name ? size : 0);
}

// Windows keeps its certificate stores itself: nothing to load once per check.
struct TrustStore {};

TrustStore* OpenTrustStore(const std::string& /*trustAnchorsFile*/) { return new (std::nothrow) TrustStore; }
void CloseTrustStore(TrustStore* store) { delete store; }

long WinVerifyTrust(const platform::WINTRUST_DATA& data) {
    // An open module file is held without write or delete sharing, so its path names the checked bytes.
    const std::u16string path = win32::WindowsPath(data.module ? data.module->Path() : data.filePath);
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = win32::W(path);
    file.hFile = nullptr;
    file.pgKnownSubject = nullptr;

    ::WINTRUST_DATA trust;
    std::memset(&trust, 0, sizeof trust);
    trust.cbStruct = sizeof trust;
    trust.pPolicyCallbackData = nullptr;
    trust.pSIPClientData = nullptr;
    trust.dwUIChoice = WTD_UI_NONE;
    trust.fdwRevocationChecks = WTD_REVOKE_NONE;
    trust.dwUnionChoice = WTD_CHOICE_FILE;
    trust.pFile = &file;
    trust.dwStateAction = WTD_STATEACTION_IGNORE;
    trust.hWVTStateData = nullptr;
    trust.pwszURLReference = nullptr;
    trust.dwProvFlags = data.providerFlags;
    trust.dwUIContext = WTD_UICONTEXT_EXECUTE;

    ::GUID action = kGenericVerifyV2;
    return ::WinVerifyTrust(NoWindow(), &action, &trust);
}

} // namespace platform
