// The player module's signature file as the signature check reads it: decoded as one-signer detached
// CMS SignedData, the signer's signature over its signed attributes checked, then the signer's name taken
// the way the check takes it (sized first, then written into a buffer cut at 900 units).
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "platform/trust.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly the file's bytes, so that a read past its end is seen by the sanitiser.
    const std::vector<std::uint8_t> blob(data, data + size);
    platform::PCCERT_CONTEXT signer = nullptr;
    const bool decoded = platform::CryptVerifyMessageSignature(blob.data(), blob.size(), &signer);
    QN_FUZZ_CHECK(decoded == (signer != nullptr));
    if (!decoded) return 0;

    const std::uint32_t needed =
        platform::CertGetNameString(signer, platform::CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, 0);
    QN_FUZZ_CHECK(needed >= 1);
    // Whole, into a buffer of exactly the size asked for.
    std::vector<char16_t> whole(needed, u'\xFFFF');
    QN_FUZZ_CHECK(platform::CertGetNameString(signer, platform::CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, whole.data(),
                                              needed) == needed);
    QN_FUZZ_CHECK(whole[needed - 1] == u'\0');
    QN_FUZZ_CHECK(qnfuzz::IsWellFormedUtf16(std::u16string_view(whole.data(), needed - 1)));
    // Cut as the module check cuts it: a prefix of the whole name, terminated, never past the buffer.
    constexpr std::uint32_t kBufferUnits = 1024, kMaxUnits = 900;
    std::vector<char16_t> name(kBufferUnits + 1, u'\xFFFF');
    const std::uint32_t limit = std::min(needed, kMaxUnits);
    const std::uint32_t written =
        platform::CertGetNameString(signer, platform::CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, name.data(), limit);
    QN_FUZZ_CHECK(written >= 1 && written <= limit);
    QN_FUZZ_CHECK(name[written - 1] == u'\0');
    QN_FUZZ_CHECK(std::equal(name.begin(), name.begin() + (written - 1), whole.begin()));
    QN_FUZZ_CHECK(std::all_of(name.begin() + written, name.end(), [](char16_t c) { return c == u'\xFFFF'; }));
    // Other name types give the empty name.
    QN_FUZZ_CHECK(platform::CertGetNameString(signer, 1, 0, nullptr, 0) == 1);
    platform::CertFreeCertificateContext(signer);
    return 0;
}
