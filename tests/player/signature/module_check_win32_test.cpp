// The player module's signature check on Windows: Authenticode entries of real modules signed with
// osslsigncode by the test PKI (its root imported into the prefix's ROOT store by the test run).
// QN_SIGNED_DIR names the directory of the prepared modules; without it the test is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/trust.h"
#include "player/module_check.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <wincrypt.h>
#undef CertGetNameString

namespace {

std::string SignedDir() {
    const char* dir = std::getenv("QN_SIGNED_DIR");
    return dir ? dir : "";
}

bool UnderWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

struct ModuleCase {
    std::string file;
    bool accepted;
    std::string why;
};

class SignedModules : public ::testing::TestWithParam<ModuleCase> {
protected:
    void SetUp() override {
        if (SignedDir().empty()) GTEST_SKIP() << "QN_SIGNED_DIR not set (the Windows test run prepares it)";
    }
};

TEST_P(SignedModules, CheckDecides) {
    const ModuleCase& c = GetParam();
    EXPECT_EQ(VerifyPlayerModule(SignedDir() + "/" + c.file, ""), c.accepted) << c.why;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SignedModules,
    ::testing::Values(ModuleCase{"signed-orvik.dll", true, "accepted publisher, trusted root"},
                      ModuleCase{"signed-orvik-lower.dll", true, "\"Orvik corp.\" is on the list too"},
                      ModuleCase{"signed-hanvel-communications.dll", true, "first name of the list"},
                      ModuleCase{"unsigned.dll", false, "no certificate entry"},
                      ModuleCase{"name-wrong-case.dll", false, "names compare with case"},
                      ModuleCase{"name-trailing-blank.dll", false, "a trailing blank is a different name"},
                      ModuleCase{"name-no-full-stop.dll", false, "the full stop belongs to the name"},
                      ModuleCase{"tampered.dll", false, "content no longer matches the signature"},
                      ModuleCase{"corrupt-signature.dll", false, "the PKCS#7 blob does not decode"},
                      ModuleCase{"missing.dll", false, "no such file"}),
    [](const auto& info) {
        std::string name;
        for (char ch : info.param.file)
            if (std::isalnum(static_cast<unsigned char>(ch))) name.push_back(ch);
        return name;
    });

TEST(SignedModuleEntry, TheOneEntryIsTheSignersPkcs7) {
    if (SignedDir().empty()) GTEST_SKIP() << "QN_SIGNED_DIR not set";
    std::vector<std::uint8_t> blob;
    ASSERT_TRUE(platform::ReadDetachedSignature(SignedDir() + "/signed-orvik.dll", &blob));
    platform::PCCERT_CONTEXT signer = nullptr;
    ASSERT_TRUE(platform::CryptVerifyMessageSignature(blob.data(), blob.size(), &signer));
    char16_t name[64] = {};
    const std::uint32_t needed = platform::CertGetNameString(signer, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, 0);
    EXPECT_EQ(needed, 12u); // "Orvik Corp." and its terminator
    platform::CertGetNameString(signer, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, name, 64);
    EXPECT_EQ(std::u16string(name), u"Orvik Corp.");
    platform::CertFreeCertificateContext(signer);
    EXPECT_FALSE(platform::ReadDetachedSignature(SignedDir() + "/unsigned.dll", &blob));
}

std::wstring Wide(const std::string& path) {
    std::wstring wide;
    for (char ch : path) wide.push_back(ch == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(ch)));
    return wide;
}

// From its check until its load the module file is held open: nobody can write it, rename another file
// over it or delete it, so the path that LoadLibraryW opens names the checked bytes.
TEST(ModuleFileHeld, NobodyChangesItUntilItIsClosed) {
    if (SignedDir().empty()) GTEST_SKIP() << "QN_SIGNED_DIR not set";
    const std::string held = SignedDir() + "/held.dll", other = SignedDir() + "/other.dll";
    ASSERT_TRUE(CopyFileW(Wide(SignedDir() + "/signed-orvik.dll").c_str(), Wide(held).c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(Wide(SignedDir() + "/unsigned.dll").c_str(), Wide(other).c_str(), FALSE));
    {
        platform::ModuleFile module;
        ASSERT_TRUE(platform::OpenModuleFile(held, &module));
        HANDLE writer = CreateFileW(Wide(held).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(writer, INVALID_HANDLE_VALUE) << "opened for writing";
        if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
        EXPECT_FALSE(MoveFileExW(Wide(other).c_str(), Wide(held).c_str(), MOVEFILE_REPLACE_EXISTING)) << "replaced";
        EXPECT_FALSE(DeleteFileW(Wide(held).c_str())) << "deleted";
        EXPECT_TRUE(VerifyPlayerModule(module, ""));
    }
    EXPECT_TRUE(MoveFileExW(Wide(other).c_str(), Wide(held).c_str(), MOVEFILE_REPLACE_EXISTING));
    DeleteFileW(Wide(held).c_str());
}

// Windows refuses a chain that ends in a root nobody trusts. Wine's WinVerifyTrust does not look at the
// chain (it checks that a signature is there and that the file's hash matches), so under Wine the module
// passes the check; the chain itself is still reported untrusted by CryptoAPI, which is what Windows'
// trust provider decides on.
TEST(SignedModuleTrust, UntrustedRootIsRefusedOnWindowsWineTrustsAnyRoot) {
    if (SignedDir().empty()) GTEST_SKIP() << "QN_SIGNED_DIR not set";
    const std::string path = SignedDir() + "/untrusted.dll";
    std::vector<std::uint8_t> blob;
    ASSERT_TRUE(platform::ReadDetachedSignature(path, &blob));
    platform::PCCERT_CONTEXT signer = nullptr;
    ASSERT_TRUE(platform::CryptVerifyMessageSignature(blob.data(), blob.size(), &signer));
    PCCERT_CONTEXT cert = reinterpret_cast<PCCERT_CONTEXT>(signer);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // The certificates the signature carries (the signer's root among them).
    CRYPT_DATA_BLOB message{static_cast<DWORD>(blob.size()), blob.data()};
    HCERTSTORE carried = CertOpenStore(CERT_STORE_PROV_PKCS7, PKCS_7_ASN_ENCODING | X509_ASN_ENCODING, 0, 0, &message);
    ASSERT_NE(carried, nullptr);
    ASSERT_TRUE(CertGetCertificateChain(nullptr, cert, nullptr, carried, &para, 0, nullptr, &chain));
    EXPECT_NE(chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_UNTRUSTED_ROOT, 0u)
        << std::hex << chain->TrustStatus.dwErrorStatus;
    CERT_CHAIN_POLICY_PARA policyPara{};
    policyPara.cbSize = sizeof policyPara;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    ASSERT_TRUE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain, &policyPara, &status));
    EXPECT_EQ(static_cast<unsigned long>(status.dwError), 0x800B0109ul); // CERT_E_UNTRUSTEDROOT
    CertFreeCertificateChain(chain);
    CertCloseStore(carried, 0);
    platform::CertFreeCertificateContext(signer);

    if (UnderWine()) {
        EXPECT_TRUE(VerifyPlayerModule(path, "")) << "Wine's WinVerifyTrust now checks the chain: assert refusal";
    } else {
        EXPECT_FALSE(VerifyPlayerModule(path, ""));
    }
}

} // namespace
