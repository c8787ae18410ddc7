#include "player/module_check.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/trust.h"

namespace {

// The publishers whose signature lets the player module load, compared exactly and in this order.
constexpr std::u16string_view kAcceptedPublishers[] = {
    u"Hanvel Communications Corp.",
    u"Hanvel Orvik Corp.",
    u"Orvik corp.",
    u"Orvik Corp.",
};

constexpr std::uint32_t kSignerNameBufferUnits = 1024;
// Units written into the name buffer, terminator included: longer names are cut and then match nothing.
constexpr std::uint32_t kSignerNameMaxUnits = 900;

bool IsAcceptedPublisher(std::u16string_view name) {
    return std::any_of(std::begin(kAcceptedPublishers), std::end(kAcceptedPublishers),
                       [name](std::u16string_view accepted) { return name == accepted; });
}

struct TrustStoreCloser {
    void operator()(platform::TrustStore* store) const { platform::CloseTrustStore(store); }
};

bool VerifyPlayerModuleChecked(const platform::ModuleFile& module, const std::string& trustAnchorsFile) {
    if (!module.IsOpen()) return false;
    // The signature file beside the module is its one certificate entry, read whole, once.
    std::vector<std::uint8_t> signature;
    if (!platform::ReadDetachedSignature(module.Path(), &signature)) return false;

    platform::PCCERT_CONTEXT signer = nullptr;
    if (!platform::CryptVerifyMessageSignature(signature.data(), signature.size(), &signer)) return false;

    char16_t name[kSignerNameBufferUnits] = {};
    const std::uint32_t needed =
        platform::CertGetNameString(signer, platform::CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, 0);
    const std::uint32_t written = platform::CertGetNameString(signer, platform::CERT_NAME_SIMPLE_DISPLAY_TYPE, 0,
                                                              name, std::min(needed, kSignerNameMaxUnits));
    platform::CertFreeCertificateContext(signer);
    // The name is every unit written, so a name with a NUL inside cannot pass for its first part.
    const std::u16string_view signerName(name, written > 0 ? written - 1 : 0);
    if (!IsAcceptedPublisher(signerName)) return false;

    // The chain is checked on the same signature whose signer was just named, over the module's bytes as
    // opened, against anchors loaded once for both passes.
    std::unique_ptr<platform::TrustStore, TrustStoreCloser> store(platform::OpenTrustStore(trustAnchorsFile));
    if (!store) return false;
    platform::WINTRUST_DATA trust;
    trust.filePath = module.Path();
    trust.module = &module;
    trust.signature = signature.data();
    trust.signatureSize = signature.size();
    trust.store = store.get();
    trust.trustAnchorsFile = trustAnchorsFile;
    trust.providerFlags = platform::WTD_CACHE_ONLY_URL_RETRIEVAL;
    if (platform::WinVerifyTrust(trust) == 0) return true;
    // Whatever failed the first check (no revocation data at hand, or even a revoked signer), this one
    // alone decides.
    trust.providerFlags = platform::WTD_REVOCATION_CHECK_NONE;
    return platform::WinVerifyTrust(trust) == 0;
}

} // namespace

bool VerifyPlayerModule(const platform::ModuleFile& module, const std::string& trustAnchorsFile) {
    try {
        return VerifyPlayerModuleChecked(module, trustAnchorsFile);
    } catch (const std::bad_alloc&) { // out of memory: not authentic
        return false;
    }
}

bool VerifyPlayerModule(const std::string& path, const std::string& trustAnchorsFile) {
    platform::ModuleFile module;
    return platform::OpenModuleFile(path, &module) && VerifyPlayerModule(module, trustAnchorsFile);
}

std::string PlayerModuleErrorText(PlayerModuleError error) {
    switch (error) {
    case PlayerModuleError::NotFound: return "not found";
    case PlayerModuleError::NotAccepted: return "refused: no accepted signature";
    case PlayerModuleError::RefusedByLoader: return "refused by the loader";
    }
    return "not loaded";
}

std::optional<PlayerModuleError> LoadAuthenticPlayerModule(const std::string& path, const std::string& trustAnchorsFile,
                                                           platform::HMODULE* loaded) {
    *loaded = nullptr;
    platform::ModuleFile module;
    if (!platform::OpenModuleFile(path, &module) || !VerifyPlayerModule(module, trustAnchorsFile))
        return platform::GetFileGuard(path) == platform::FileGuard::Absent ? PlayerModuleError::NotFound
                                                                           : PlayerModuleError::NotAccepted;
    *loaded = platform::LoadLibrary(module);
    if (!*loaded) return PlayerModuleError::RefusedByLoader;
    return std::nullopt;
}
