/*
 * Makes a throwaway PKI, signs copies of the built module with it, alters them as each table row
 * asks, and compares the overall verdict with the result of each stage behind it: reading the .p7s
 * file, verifying the message, naming the signer and two trust passes. The PlayerSignature fixture
 * makes the PKI once and its tests share it, while each case works in temporary directories of its
 * own. Trust anchors reach the checks as a file path and through environment variables, so those
 * variables must be set before a check runs. Other tests swap files around a load, feed odd file
 * types to the readers and compare display names with in-process certificates.
 */
#include <algorithm>
// The player module's signature check: detached CMS signatures made by a test PKI over copies of the built
// dev player module, checked by VerifyPlayerModule and, step by step, by the platform's trust calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/journal_lines.h"
#include "platform/trust.h"
#include "player/module_check.h"
#include "support/test_support.h"
#include "test_certificates.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Fills both trust-pass columns of the rows whose signature file is not read. Matrix moves to the
// next row before it would compare them.
constexpr long kNotReached = 1; // no call made: the signature file was not read

// BMPString content is big-endian, so the high byte goes first: 'O' (U+004F) becomes 00 4F. The
// shifts make the result independent of the host's byte order.
std::string Utf16Be(const std::u16string& text) {
    std::string bytes;
    for (char16_t unit : text) {
        bytes.push_back(static_cast<char>(unit >> 8));
        bytes.push_back(static_cast<char>(unit & 0xff));
    }
    return bytes;
}

// A file that cannot be opened gives an empty vector and no error. ApplyChange relies on this for
// the unsigned row, where there is no .p7s to read.
std::vector<std::uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Truncating matters when the new content is shorter than the old, as in the truncated and empty
// signature cases: no tail of the earlier file may remain. An empty vector leaves an empty file.
bool WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Runs a tool script; its diagnostics land in `logPath` and are printed when it fails.
bool RunScript(const std::vector<std::string>& argv, const std::string& logPath) {
    auto child = qntest::ChildProcess::Start(argv, {}, logPath);
    if (!child) return false;
    // Wait gives no value on a time-out. An empty optional compares unequal to 0, so a time-out
    // and a non-zero exit code take the same failure path below.
    std::optional<int> code = child->Wait(60s);
    if (code != 0) {
        ADD_FAILURE() << argv[0] << " failed (" << (code ? std::to_string(*code) : "time-out") << "):\n"
                      << qntest::ReadFile(logPath).value_or("");
        return false;
    }
    return true;
}

std::string ScriptPath(const std::string& name) { return qntest::SourceDir() + "/tools/devstack/" + name; }

// The signer's name as VerifyPlayerModule reads it: at most 899 units.
std::u16string SignerNameAsChecked(platform::PCCERT_CONTEXT signer) {
    // The first call, with no buffer, returns the size including the terminator. The second is
    // capped at 900 units: a 900-unit name needs 901, receives 899 units and a terminator, and so
    // loses its last character. The result is built from a length rather than from a terminated
    // string, which keeps a NUL inside the name visible to the comparison.
    const std::uint32_t needed =
        platform::CertGetNameString(signer, platform::CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, 0);
    std::vector<char16_t> buffer(1024, u'\0');
    const std::uint32_t written = platform::CertGetNameString(signer, platform::CERT_NAME_SIMPLE_DISPLAY_TYPE, 0,
                                                              buffer.data(), std::min<std::uint32_t>(needed, 900));
    return written == 0 ? std::u16string() : std::u16string(buffer.data(), written - 1);
}

// Not the name of a certificate: SignedModuleCopy recognises this value and then passes no signer
// to the script. An empty signer list could not express that, as it already means no signature at
// all.
const std::string kDefaultSigner = "(the script's default)"; // sign-module.sh without a signer named
// "Orvik Corp." has 11 characters, so 889 times 'x' follow. With its terminator the name needs 901
// units, one more than SignerNameAsChecked offers.
const std::string kLongCommonName = "Orvik Corp." + std::string(900 - 11, 'x'); // 900 units
// The length is given because the constructor would otherwise stop at the NUL: 11 characters, the
// NUL and "evil" make 16. A comparison that stopped at the NUL would take this name for the
// accepted "Orvik Corp.".
const std::string kNulCommonName("Orvik Corp.\0evil", 16);

// The test PKI, made once per test process.
class PlayerSignature : public ::testing::Test {
protected:
    // A failure here only clears ready_; SetUp then fails each test of the fixture with a message.
    // The script comes first because the leaves made below are issued by the root that it writes.
    static void SetUpTestSuite() {
        pki_ = new qntest::TempDir;
        const std::string dir = pki_->path() + "/pki";
        ready_ = RunScript({"bash", ScriptPath("make-test-pki.sh"), dir}, pki_->path() + "/make-test-pki.log");
        if (!ready_) return;
        // Names the openssl tool refuses to write: longer than the usual upper bound, or with a NUL inside.
        auto root = sigtest::LoadCertificate(dir + "/root.pem", dir + "/root.key");
        // The loop below dereferences root, which is valid only because a false ready_ ends the
        // loop before that happens.
        ready_ = root.has_value();
        const std::pair<const char*, std::string> extra[] = {{"name-900-units", kLongCommonName},
                                                             {"name-with-nul", kNulCommonName}};
        for (const auto& [stem, commonName] : extra) {
            if (!ready_) break;
            // The root is passed as the issuer, since the rows that use these leaves expect the
            // second trust pass to succeed: only the name may be the reason for refusal.
            auto leaf = sigtest::MakeCodeSigningCertificate({{NID_commonName, V_ASN1_UTF8STRING, commonName}}, "",
                                                            &*root);
            // A leaf that could not be made stops the && before it is dereferenced, and the next
            // round of the loop then breaks off.
            ready_ = leaf && sigtest::SaveCertificate(*leaf, dir + "/" + stem + ".pem", dir + "/" + stem + ".key");
        }
    }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    // A fatal failure in SetUp keeps the test body from running, so the tests can take the PKI and
    // the built module as given.
    void SetUp() override {
        ASSERT_TRUE(ready_) << "the test PKI could not be made";
        ASSERT_TRUE(fs::is_regular_file(DevModule())) << DevModule() << " is not built";
    }

    // Dereferences pki_, so it may be called only between SetUpTestSuite and TearDownTestSuite.
    static std::string Pki() { return pki_->path() + "/pki"; }
    static std::string DevModule() { return qntest::DevPlayerDir() + "/QuorPlayer64.dll"; }

    // Copies the dev module into `dir` and signs it with the PKI's `signers` (openssl cms `options` added,
    // "{pki}" standing for the PKI directory). Returns the module path.
    static std::string SignedModuleCopy(const qntest::TempDir& dir, const std::vector<std::string>& signers,
                                        const std::vector<std::string>& options) {
        const std::string module = dir / "QuorPlayer64.dll";
        std::error_code ec;
        fs::copy_file(DevModule(), module, fs::copy_options::overwrite_existing, ec);
        // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot
        // be used in a function that returns a string. After a failed copy the function therefore
        // goes on.
        EXPECT_FALSE(ec) << ec.message();
        // A signature that embeds the module must stay under the signature-file limit whatever the
        // module's size, so that the case is refused for what it is, not for its size.
        if (std::find(options.begin(), options.end(), "-nodetach") != options.end()) fs::resize_file(module, 4096, ec);
        // Without signers the copy stays unsigned and no .p7s file appears beside it.
        if (signers.empty()) return module;
        std::vector<std::string> argv = {"bash", ScriptPath("sign-module.sh"), Pki(), module};
        // For kDefaultSigner nothing is appended, so the script picks the signer itself. The
        // matrix row for it expects that signer to be "Orvik Corp.".
        if (signers != std::vector<std::string>{kDefaultSigner}) argv.insert(argv.end(), signers.begin(), signers.end());
        // Separates the signer names from the options meant for openssl; it is left out when there
        // are none.
        if (!options.empty()) argv.push_back("--");
        for (std::string option : options) {
            // Only a placeholder at the very start of an option is replaced.
            // "{pki}/other-root.pem" loses its first five characters and becomes the PKI directory
            // followed by "/other-root.pem". The loop variable is a copy, so the caller's list
            // stays as it was.
            if (option.rfind("{pki}", 0) == 0) option = Pki() + option.substr(5);
            argv.push_back(option);
        }
        // The return value is not needed here: a script that exits with an error or times out has
        // already been recorded as a test failure by RunScript.
        RunScript(argv, dir / "sign.log");
        return module;
    }

    // Created and deleted by the suite-level functions and shared by the fixture's tests. Tests
    // only read from this directory; what they alter lies in their own temporary directories.
    static qntest::TempDir* pki_;
    static bool ready_;
};

qntest::TempDir* PlayerSignature::pki_ = nullptr;
bool PlayerSignature::ready_ = false;

// Where the trust anchors come from. The system store is the machine's own only for MachineStore; every
// other case runs with a system store of its own (SSL_CERT_FILE, SSL_CERT_DIR), empty unless named.
enum class Anchors {
    Root,               // anchors.pem
    RootAndCrl,         // anchors-crl.pem
    MissingFile,        // a trust-anchor file that does not exist
    MachineStore,       // no trust-anchor file, the machine's system store
    SystemRoot,         // no trust-anchor file, the root in the system store
    SystemRootAndCrl,   // no trust-anchor file, the root and its CRL in the system store
};

// The change is made after signing, so the signature always belongs to the bytes as they were
// before it.
enum class Change {
    None,
    // ApplyChange does nothing for this value, just as for None. The signature is missing because
    // the row names no signers.
    NoSignature,
    EmptySignature,
    TruncateSignature,
    AppendToSignature,
    CorruptFirstSignatureByte,
    CorruptLastSignatureByte, // the last byte of the signature value
    CertificateAsSignature,
    TamperModule,
    AppendToModule,
    RemoveModule,
};

// One row holds the inputs, then the expected result of each stage in the order in which the
// stages run. In the table a row is accepted exactly when the signature step passes, the name is
// one of the accepted publishers and at least one of the two trust passes gives 0.
struct MatrixCase {
    const char* label;
    std::vector<std::string> signers; // certificates of the PKI; none: no signature file
    std::vector<std::string> cmsOptions;
    Change change;
    Anchors anchors;
    bool accepted;         // VerifyPlayerModule
    bool signatureRead;    // ReadDetachedSignature
    bool signatureStep;    // CryptVerifyMessageSignature
    // Left empty in rows whose signature step fails, since there is no signer to ask for a name
    // then.
    std::u16string name;   // the signer's name as compared (when the signature step passes)
    long firstPass;        // WinVerifyTrust with the revocation data at hand
    long secondPass;       // WinVerifyTrust without revocation checks
};

// The anchors decide what a row can show. With Anchors::Root there is no CRL, so the first pass
// ends in CERT_E_REVOCATION_FAILURE and the second decides. With RootAndCrl the first pass can
// succeed or name the real cause, as for an expired signer. A new row about anything but
// revocation is clearest with the CRL at hand.
std::vector<MatrixCase> MatrixCases() {
    using namespace platform;
    const long noCrl = CERT_E_REVOCATION_FAILURE; // the first pass without any CRL at hand
    const std::u16string orvik = u"Orvik Corp.";
    // The name after the cut: 11 characters and 888 times 'x' make 899, one fewer than the
    // certificate holds.
    const std::u16string longName = u"Orvik Corp." + std::u16string(899 - 11, u'x');
    const std::u16string nulName(u"Orvik Corp.\0evil", 16);
    // Rows in pairs differ in one input. An untrusted root gives CERT_E_CHAINING when it is not
    // sent along and CERT_E_UNTRUSTEDROOT when it is, because only then does the chain reach a
    // root. A revoked signer with the CRL at hand gives CERT_E_REVOKED and then 0, because the
    // second pass leaves revocation out, and the row is accepted. A CA limited to server
    // authentication without a CRL gives the revocation error first and CERT_E_WRONG_USAGE second,
    // so it is refused.
    return {
        {"publisher Hanvel Communications Corp.", {"signer-hanvel-communications"}, {}, Change::None, Anchors::Root,
         true, true, true, u"Hanvel Communications Corp.", noCrl, 0},
        {"publisher Hanvel Orvik Corp.", {"signer-hanvel-orvik"}, {}, Change::None, Anchors::Root,
         true, true, true, u"Hanvel Orvik Corp.", noCrl, 0},
        {"publisher Orvik corp.", {"signer-orvik-lower"}, {}, Change::None, Anchors::Root,
         true, true, true, u"Orvik corp.", noCrl, 0},
        {"publisher Orvik Corp.", {"signer-orvik"}, {}, Change::None, Anchors::Root,
         true, true, true, orvik, noCrl, 0},
        {"the signing script's default signer", {kDefaultSigner}, {}, Change::None, Anchors::Root,
         true, true, true, orvik, noCrl, 0},
        {"CRL at hand: the first pass trusts", {"signer-orvik"}, {}, Change::None, Anchors::RootAndCrl,
         true, true, true, orvik, 0, 0},
        {"no signed attributes", {"signer-orvik"}, {"-noattr"}, Change::None, Anchors::RootAndCrl,
         true, true, true, orvik, 0, 0},
        {"no common name: the unit names the signer", {"name-ou-only"}, {}, Change::None, Anchors::Root,
         true, true, true, orvik, noCrl, 0},
        {"common name before organisation", {"name-cn-before-o"}, {}, Change::None, Anchors::Root,
         false, true, true, u"Someone Else", noCrl, 0},
        {"unsigned", {}, {}, Change::NoSignature, Anchors::RootAndCrl,
         false, false, false, u"", kNotReached, kNotReached},
        {"empty signature file", {"signer-orvik"}, {}, Change::EmptySignature, Anchors::RootAndCrl,
         false, false, false, u"", kNotReached, kNotReached},
        {"two signers", {"signer-orvik", "signer-hanvel-orvik"}, {}, Change::None, Anchors::RootAndCrl,
         false, true, false, u"", TRUST_E_NOSIGNATURE, TRUST_E_NOSIGNATURE},
        {"wrong letter case", {"name-wrong-case"}, {}, Change::None, Anchors::Root,
         false, true, true, u"orvik Corp.", noCrl, 0},
        {"trailing blank", {"name-trailing-blank"}, {}, Change::None, Anchors::Root,
         false, true, true, u"Orvik Corp. ", noCrl, 0},
        {"missing full stop", {"name-no-full-stop"}, {}, Change::None, Anchors::Root,
         false, true, true, u"Orvik Corp", noCrl, 0},
        {"900-unit name cut to 899", {"name-900-units"}, {}, Change::None, Anchors::Root,
         false, true, true, longName, noCrl, 0},
        {"NUL inside the name", {"name-with-nul"}, {}, Change::None, Anchors::Root,
         false, true, true, nulName, noCrl, 0},
        {"truncated DER", {"signer-orvik"}, {}, Change::TruncateSignature, Anchors::RootAndCrl,
         false, true, false, u"", TRUST_E_NOSIGNATURE, TRUST_E_NOSIGNATURE},
        {"bytes after the DER", {"signer-orvik"}, {}, Change::AppendToSignature, Anchors::RootAndCrl,
         false, true, false, u"", TRUST_E_NOSIGNATURE, TRUST_E_NOSIGNATURE},
        {"corrupt DER tag", {"signer-orvik"}, {}, Change::CorruptFirstSignatureByte, Anchors::RootAndCrl,
         false, true, false, u"", TRUST_E_NOSIGNATURE, TRUST_E_NOSIGNATURE},
        {"corrupt signature value", {"signer-orvik"}, {}, Change::CorruptLastSignatureByte, Anchors::RootAndCrl,
         false, true, false, u"", TRUST_E_BAD_DIGEST, TRUST_E_BAD_DIGEST},
        {"corrupt signature value over the content", {"signer-orvik"}, {"-noattr"},
         Change::CorruptLastSignatureByte, Anchors::RootAndCrl,
         false, true, true, orvik, TRUST_E_BAD_DIGEST, TRUST_E_BAD_DIGEST},
        {"content inside the signature", {"signer-orvik"}, {"-nodetach"}, Change::None, Anchors::RootAndCrl,
         false, true, false, u"", TRUST_E_NOSIGNATURE, TRUST_E_NOSIGNATURE},
        {"a certificate instead of a signature", {"signer-orvik"}, {}, Change::CertificateAsSignature,
         Anchors::RootAndCrl, false, true, false, u"", TRUST_E_NOSIGNATURE, TRUST_E_NOSIGNATURE},
        {"untrusted root", {"untrusted"}, {}, Change::None, Anchors::RootAndCrl,
         false, true, true, orvik, CERT_E_CHAINING, CERT_E_CHAINING},
        {"untrusted root sent along", {"untrusted"}, {"-certfile", "{pki}/other-root.pem"}, Change::None,
         Anchors::RootAndCrl, false, true, true, orvik, CERT_E_UNTRUSTEDROOT, CERT_E_UNTRUSTEDROOT},
        {"tampered module", {"signer-orvik"}, {}, Change::TamperModule, Anchors::RootAndCrl,
         false, true, true, orvik, TRUST_E_BAD_DIGEST, TRUST_E_BAD_DIGEST},
        {"module grown by a byte", {"signer-orvik"}, {}, Change::AppendToModule, Anchors::RootAndCrl,
         false, true, true, orvik, TRUST_E_BAD_DIGEST, TRUST_E_BAD_DIGEST},
        {"module gone, signature left", {"signer-orvik"}, {}, Change::RemoveModule, Anchors::RootAndCrl,
         false, true, true, orvik, TRUST_E_SUBJECT_FORM_UNKNOWN, TRUST_E_SUBJECT_FORM_UNKNOWN},
        {"revoked signer: first pass fails, second passes", {"revoked"}, {}, Change::None, Anchors::RootAndCrl,
         true, true, true, orvik, CERT_E_REVOKED, 0},
        {"revoked signer, no CRL at hand", {"revoked"}, {}, Change::None, Anchors::Root,
         true, true, true, orvik, noCrl, 0},
        {"expired signer", {"expired"}, {}, Change::None, Anchors::RootAndCrl,
         false, true, true, orvik, CERT_E_EXPIRED, CERT_E_EXPIRED},
        {"signer not yet valid", {"not-yet-valid"}, {}, Change::None, Anchors::RootAndCrl,
         false, true, true, orvik, CERT_E_EXPIRED, CERT_E_EXPIRED},
        {"no code-signing usage", {"no-code-signing"}, {}, Change::None, Anchors::RootAndCrl,
         false, true, true, orvik, CERT_E_WRONG_USAGE, CERT_E_WRONG_USAGE},
        {"no extended key usage: every usage", {"no-eku"}, {}, Change::None, Anchors::RootAndCrl,
         true, true, true, orvik, 0, 0},
        {"signer for any usage, not named for code signing", {"any-usage-only"}, {}, Change::None,
         Anchors::RootAndCrl, false, true, true, orvik, CERT_E_WRONG_USAGE, CERT_E_WRONG_USAGE},
        {"signer for code signing and any usage", {"code-signing-and-any-usage"}, {}, Change::None,
         Anchors::RootAndCrl, true, true, true, orvik, 0, 0},
        {"signer's key usage: key agreement only", {"key-agreement-only"}, {}, Change::None, Anchors::RootAndCrl,
         false, true, true, orvik, CERT_E_WRONG_USAGE, CERT_E_WRONG_USAGE},
        {"signer's key usage: non-repudiation only", {"non-repudiation-only"}, {}, Change::None,
         Anchors::RootAndCrl, false, true, true, orvik, CERT_E_WRONG_USAGE, CERT_E_WRONG_USAGE},
        {"signer without key usage", {"no-key-usage"}, {}, Change::None, Anchors::RootAndCrl,
         true, true, true, orvik, 0, 0},
        {"CA restricted to server authentication", {"signer-below-ca-server-only"},
         {"-certfile", "{pki}/ca-server-only.pem"}, Change::None, Anchors::RootAndCrl,
         false, true, true, orvik, CERT_E_WRONG_USAGE, CERT_E_WRONG_USAGE},
        {"CA restricted to server authentication, no CRL at hand", {"signer-below-ca-server-only"},
         {"-certfile", "{pki}/ca-server-only.pem"}, Change::None, Anchors::Root,
         false, true, true, orvik, noCrl, CERT_E_WRONG_USAGE},
        {"CA for code signing", {"signer-below-ca-code-signing"}, {"-certfile", "{pki}/ca-code-signing.pem"},
         Change::None, Anchors::RootAndCrl, true, true, true, orvik, 0, 0},
        {"CA for server authentication and code signing", {"signer-below-ca-server-and-code-signing"},
         {"-certfile", "{pki}/ca-server-and-code-signing.pem"}, Change::None, Anchors::RootAndCrl,
         true, true, true, orvik, 0, 0},
        {"CA for any usage", {"signer-below-ca-any-usage"}, {"-certfile", "{pki}/ca-any-usage.pem"}, Change::None,
         Anchors::RootAndCrl, true, true, true, orvik, 0, 0},
        {"CA without extended key usage", {"signer-below-ca-no-eku"}, {"-certfile", "{pki}/ca-no-eku.pem"},
         Change::None, Anchors::Root, true, true, true, orvik, noCrl, 0},
        {"CA not sent along", {"signer-below-ca-code-signing"}, {}, Change::None, Anchors::RootAndCrl,
         false, true, true, orvik, CERT_E_CHAINING, CERT_E_CHAINING},
        {"the machine's system store alone", {"signer-orvik"}, {}, Change::None, Anchors::MachineStore,
         false, true, true, orvik, CERT_E_CHAINING, CERT_E_CHAINING},
        {"root in the system store", {"signer-orvik"}, {}, Change::None, Anchors::SystemRoot,
         true, true, true, orvik, noCrl, 0},
        {"revoked signer, CRL in the system store", {"revoked"}, {}, Change::None, Anchors::SystemRootAndCrl,
         true, true, true, orvik, CERT_E_REVOKED, 0},
        {"trust-anchor file missing", {"signer-orvik"}, {}, Change::None, Anchors::MissingFile,
         false, true, true, orvik, CERT_E_CHAINING, CERT_E_CHAINING},
    };
}

// Cases that alter the signature break out of the switch and share the write at the end; the
// others return before it. A failed ASSERT leaves only this function, so Matrix records the
// failure and still goes on with the row.
void ApplyChange(Change change, const std::string& module, const std::string& pki) {
    const std::string signature = module + ".p7s";
    std::vector<std::uint8_t> bytes = ReadBytes(signature);
    switch (change) {
    case Change::None:
    case Change::NoSignature:
        // Returning here, rather than breaking, keeps the unsigned row unsigned: the write at the
        // end would create an empty .p7s file, which is a different case.
        return;
    case Change::EmptySignature:
        bytes.clear();
        break;
    case Change::TruncateSignature:
        // Needs at least ten bytes. The outer DER length then promises more bytes than the file
        // holds, so decoding fails.
        bytes.resize(bytes.size() - 10);
        break;
    case Change::AppendToSignature:
        // The DER structure itself stays whole. The row shows that a byte left over after it is
        // enough for refusal.
        bytes.push_back(0);
        break;
    case Change::CorruptFirstSignatureByte:
        // The file starts with the DER tag for a SEQUENCE, 0x30, which becomes 0x31, the tag for a
        // SET.
        bytes.front() ^= 0x01;
        break;
    case Change::CorruptLastSignatureByte:
        // The signature value stands at the end of the message. With signed attributes it covers
        // those attributes, so the signature step already notices the damage. With "-noattr" it
        // covers the module's content, which that step does not have, so the step passes and the
        // trust call reports TRUST_E_BAD_DIGEST.
        bytes.back() ^= 0x01;
        break;
    case Change::CertificateAsSignature: {
        auto cert = sigtest::LoadCertificate(pki + "/signer-orvik.pem", pki + "/signer-orvik.key");
        ASSERT_TRUE(cert);
        // This is well-formed DER but no CMS message, so the row shows that decoding alone is not
        // enough.
        bytes = sigtest::CertificateDer(*cert);
        ASSERT_FALSE(bytes.empty());
        break;
    }
    case Change::TamperModule:
    case Change::AppendToModule: {
        std::vector<std::uint8_t> content = ReadBytes(module);
        // Makes sure that a real module was read; ReadBytes would give an empty vector for a
        // missing file, and the index below would then be out of range.
        ASSERT_GT(content.size(), 100u);
        // Flipping one bit in the middle keeps the length, so nothing but the digest can reveal
        // the change. The other case keeps the old bytes and changes the length.
        if (change == Change::TamperModule) content[content.size() / 2] ^= 0x20;
        else content.push_back('\n');
        ASSERT_TRUE(WriteBytes(module, content));
        return;
    }
    case Change::RemoveModule:
        ASSERT_EQ(unlink(module.c_str()), 0);
        return;
    }
    ASSERT_TRUE(WriteBytes(signature, bytes));
}

// The three values that concern the system store give an empty string, which stands for no
// trust-anchor file. MissingFile gives a path that does not exist instead, and its row expects
// refusal.
std::string AnchorsFile(Anchors anchors, const std::string& pki) {
    switch (anchors) {
    case Anchors::Root: return pki + "/anchors.pem";
    case Anchors::RootAndCrl: return pki + "/anchors-crl.pem";
    case Anchors::MissingFile: return pki + "/no-such-anchors.pem";
    default: return "";
    }
}

// The system store for a case: the machine's own, or a file of the case's choosing and no directory.
struct SystemStore {
    SystemStore(Anchors anchors, const qntest::TempDir& dir, const std::string& pki) {
        // Both members stay empty here, so the process environment is left alone and the machine's
        // own store applies.
        if (anchors == Anchors::MachineStore) return;
        std::string file = dir / "no-system-certificates.pem";
        if (anchors == Anchors::SystemRoot) file = pki + "/anchors.pem";
        if (anchors == Anchors::SystemRootAndCrl) file = pki + "/anchors-crl.pem";
        // OpenSSL looks in a certificate file and in a certificate directory, so both are
        // redirected. For Root, RootAndCrl and MissingFile the two paths name nothing in the
        // case's directory, which leaves the file from AnchorsFile as the only source of trust.
        certFile.emplace("SSL_CERT_FILE", file);
        certDir.emplace("SSL_CERT_DIR", dir / "no-system-certificates");
    }
    // Optional because MachineStore must set neither variable. They are members so that the
    // settings last as long as the object; keep it as a named local while checks run.
    std::optional<qntest::ScopedEnv> certFile, certDir;
};

TEST_F(PlayerSignature, Matrix) {
    for (const MatrixCase& c : MatrixCases()) {
        SCOPED_TRACE(c.label);
        qntest::TempDir dir;
        const std::string module = SignedModuleCopy(dir, c.signers, c.cmsOptions);
        // ApplyChange shortens the signature and touches its first and last byte, which needs a
        // file with content. A signing run that left none must therefore end the test here.
        ASSERT_EQ(fs::exists(module + ".p7s"), !c.signers.empty());
        ApplyChange(c.change, module, Pki());
        const std::string anchors = AnchorsFile(c.anchors, Pki());
        // Has to exist before the first check below, which may consult the system store.
        SystemStore systemStore(c.anchors, dir, Pki());

        // EXPECT lets the row continue after a wrong verdict, so that the stage results below show
        // where it went wrong.
        EXPECT_EQ(VerifyPlayerModule(module, anchors), c.accepted);
        // The check leaves the thread's library error queue as it found it.
        EXPECT_EQ(ERR_peek_error(), 0ul);

        std::vector<std::uint8_t> blob;
        // Depends on the .p7s file alone: in the row where the module is gone the signature is
        // still read.
        ASSERT_EQ(platform::ReadDetachedSignature(module, &blob), c.signatureRead);
        if (!c.signatureRead) continue;

        platform::PCCERT_CONTEXT signer = nullptr;
        EXPECT_EQ(platform::CryptVerifyMessageSignature(blob.data(), blob.size(), &signer), c.signatureStep);
        // The signer must be set on success and stay null on failure. The caller then owns it and
        // has to free it.
        EXPECT_EQ(signer != nullptr, c.signatureStep);
        if (signer) {
            EXPECT_EQ(SignerNameAsChecked(signer), c.name);
            platform::CertFreeCertificateContext(signer);
        }

        platform::WINTRUST_DATA data;
        data.filePath = module;
        // The structure holds only a pointer and a size, so blob must stay alive and unchanged
        // until both passes are done.
        data.signature = blob.data();
        data.signatureSize = blob.size();
        data.trustAnchorsFile = anchors;
        data.providerFlags = platform::WTD_CACHE_ONLY_URL_RETRIEVAL;
        EXPECT_EQ(platform::WinVerifyTrust(data), c.firstPass) << std::hex << "first pass";
        // Only the flags differ from the first pass, so any difference between the two results
        // comes from how revocation is treated.
        data.providerFlags = platform::WTD_REVOCATION_CHECK_NONE;
        EXPECT_EQ(platform::WinVerifyTrust(data), c.secondPass) << std::hex << "second pass";
    }
}

// What start-up loads is the module as it was checked, whatever another process puts in its place after
// the check: a real second library renamed over the module file, by the test between the check and the
// load, or by a racing process as soon as the check has read the file (with one trust pass deciding, or
// two). The impostor leaves a mark when it runs.
TEST_F(PlayerSignature, ASwappedModuleIsNeverWhatRuns) {
    enum class Swap { BetweenCheckAndLoad, RacerAfterTheRead };
    struct SwapCase {
        const char* label;
        Swap swap;
        Anchors anchors;
    };
    const SwapCase cases[] = {
        {"renamed over it between the check and the load", Swap::BetweenCheckAndLoad, Anchors::RootAndCrl},
        {"renamed over it once read, the first pass decides", Swap::RacerAfterTheRead, Anchors::RootAndCrl},
        {"renamed over it once read, both passes run", Swap::RacerAfterTheRead, Anchors::Root},
    };
    for (const SwapCase& c : cases) {
        SCOPED_TRACE(c.label);
        qntest::TempDir dir;
        const std::string module = SignedModuleCopy(dir, {"signer-orvik"}, {});
        const std::string impostor = dir / "impostor.so";
        std::error_code ec;
        // Each row needs a fresh copy, because the rename uses it up.
        fs::copy_file(IMPOSTOR_MODULE, impostor, ec);
        ASSERT_FALSE(ec) << ec.message();
        // Read now, since after the swap nothing is left at this path.
        const std::vector<std::uint8_t> impostorBytes = ReadBytes(impostor);
        const std::string mark = dir / "impostor.mark";
        // Set before any load because the impostor's constructor runs inside this process, during
        // the load, and looks the variable up there. The file appears only if that code runs.
        qntest::ScopedEnv markEnv("QN_IMPOSTOR_MARK", mark);
        const std::string anchors = AnchorsFile(c.anchors, Pki());
        SystemStore systemStore(c.anchors, dir, Pki());

        std::optional<PlayerModuleError> error;
        platform::HMODULE loaded = nullptr;
        // The check and the load share one open ModuleFile. The rename replaces only the directory
        // entry, so the load has to work from what was opened before it and not from the path.
        if (c.swap == Swap::BetweenCheckAndLoad) {
            platform::ModuleFile file;
            ASSERT_TRUE(platform::OpenModuleFile(module, &file));
            if (!VerifyPlayerModule(file, anchors)) error = PlayerModuleError::NotAccepted;
            ASSERT_EQ(rename(impostor.c_str(), module.c_str()), 0);
            loaded = platform::LoadLibrary(file);
        } else {
            auto racer = qntest::ChildProcess::Start({MODULE_SWAP_RACER, module, impostor}, {}, dir / "racer.log");
            ASSERT_TRUE(racer);
            // The watch must be in place before the load starts. Otherwise the close that follows
            // the read could go unseen, and the racer would give up after 30 s without a swap.
            ASSERT_EQ(racer->ReadLine(), "ready");
            // Check and load are one call here, so the test cannot step in between; the racer
            // renames while this call is running.
            error = LoadAuthenticPlayerModule(module, anchors, &loaded);
            // Waiting for this line ensures that the rename is complete before the module's path
            // is read below.
            EXPECT_EQ(racer->ReadLine(), "swapped") << qntest::ReadFile(dir / "racer.log").value_or("");
            EXPECT_EQ(racer->Wait(10s), 0);
        }
        // The swap did happen: the module's path now names the impostor.
        EXPECT_EQ(ReadBytes(module), impostorBytes);

        // The streamed text is evaluated only when the comparison fails, and then error holds a
        // value, so the dereference is valid.
        EXPECT_EQ(error, std::nullopt) << PlayerModuleErrorText(*error);
        ASSERT_NE(loaded, nullptr);
        // Both libraries export GetPlayerFunctions, so finding it shows only that a library was
        // loaded. The next line tells them apart by QnImpostorModule, which the impostor exports.
        EXPECT_NE(platform::GetProcAddress(loaded, "GetPlayerFunctions"), nullptr);
        EXPECT_EQ(platform::GetProcAddress(loaded, "QnImpostorModule"), nullptr) << "the impostor was loaded";
        EXPECT_FALSE(fs::exists(mark)) << "the impostor ran";
    }
}

// Start-up's load says why it did not load, and loads nothing then.
TEST_F(PlayerSignature, LoadSaysWhyItDidNotLoad) {
    qntest::TempDir dir;
    const std::string anchors = AnchorsFile(Anchors::Root, Pki());
    SystemStore systemStore(Anchors::Root, dir, Pki());
    const std::string unsigned_ = SignedModuleCopy(dir, {}, {});
    // Accepted, but no library: a signed text.
    qntest::TempDir other;
    // In a second directory because the unsigned copy in the first already has this file name.
    const std::string text = other / "QuorPlayer64.dll";
    ASSERT_TRUE(WriteBytes(text, {'n', 'o', ' ', 'E', 'L', 'F', '\n'}));
    ASSERT_TRUE(RunScript({"bash", ScriptPath("sign-module.sh"), Pki(), text}, other / "sign.log"));
    // Establishes that the check accepts the text, so that the refusal expected below can come
    // only from the loader.
    ASSERT_TRUE(VerifyPlayerModule(text, anchors));
    const struct {
        const char* label;
        std::string path;
        PlayerModuleError expected;
        platform::JournalEvent line; // start-up's line of it, in the error's words
    } cases[] = {
        {"no file", dir / "absent.dll", PlayerModuleError::NotFound, platform::JournalEvent::PlayerModuleNotFound},
        {"no signature", unsigned_, PlayerModuleError::NotAccepted, platform::JournalEvent::PlayerModuleUnsigned},
        {"accepted, no library", text, PlayerModuleError::RefusedByLoader,
         platform::JournalEvent::PlayerModuleRefusedByLoader},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A value that is not null, and is never dereferenced, so that the null test below proves
        // that a failed load clears the output.
        platform::HMODULE loaded = reinterpret_cast<platform::HMODULE>(1);
        EXPECT_EQ(LoadAuthenticPlayerModule(c.path, anchors, &loaded), c.expected);
        EXPECT_EQ(loaded, nullptr);
        // Ties two wordings together: the journal line must be "player module " followed by the
        // error's text. Whoever changes one has to change the other.
        EXPECT_EQ("player module " + PlayerModuleErrorText(c.expected), platform::JournalText(c.line));
    }
}

// A module file that is not a plain file of bounded size is never read: the trust call answers at once.
TEST_F(PlayerSignature, ModuleFileMustBeABoundedPlainFile) {
    qntest::TempDir dir;
    const std::string signed_ = SignedModuleCopy(dir, {"signer-orvik"}, {});
    // One signature serves all cases, so the kind or content of the module file is the only thing
    // that varies. The last two rows are the controls: other bytes fail by digest and the signed
    // bytes give 0, which shows that plain files are read.
    const std::vector<std::uint8_t> signature = ReadBytes(signed_ + ".p7s");
    ASSERT_FALSE(signature.empty());

    struct FileCase {
        const char* label;
        std::function<bool(const std::string&)> make;
        long expected;
    };
    const FileCase cases[] = {
        {"larger than the limit (sparse)",
         [](const std::string& p) {
             int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
             // Extending the file with ftruncate gives it the size of the limit plus one byte
             // without writing that much data.
             bool ok = fd >= 0 && ftruncate(fd, static_cast<off_t>(platform::kMaxModuleFileSize + 1)) == 0;
             if (fd >= 0) close(fd);
             return ok;
         },
         platform::TRUST_E_SUBJECT_FORM_UNKNOWN},
        {"a FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; },
         platform::TRUST_E_SUBJECT_FORM_UNKNOWN},
        {"a directory", [](const std::string& p) { return mkdir(p.c_str(), 0700) == 0; },
         platform::TRUST_E_SUBJECT_FORM_UNKNOWN},
        // A link can be pointed elsewhere between the check and the load.
        {"a symbolic link to the signed bytes", [&](const std::string& p) { return symlink(signed_.c_str(), p.c_str()) == 0; },
         platform::TRUST_E_SUBJECT_FORM_UNKNOWN},
        {"other bytes within the limit",
         [](const std::string& p) { return WriteBytes(p, std::vector<std::uint8_t>(4096, 'm')); },
         platform::TRUST_E_BAD_DIGEST},
        {"the signed bytes", [&](const std::string& p) { return fs::copy_file(signed_, p); }, 0},
    };
    int n = 0;
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = dir / ("module" + std::to_string(n++));
        // A missing file also gives TRUST_E_SUBJECT_FORM_UNKNOWN, so a case that could not be set
        // up would otherwise seem to pass.
        ASSERT_TRUE(c.make(path));
        platform::WINTRUST_DATA data;
        data.filePath = path;
        data.signature = signature.data();
        data.signatureSize = signature.size();
        data.trustAnchorsFile = Pki() + "/anchors-crl.pem";
        data.providerFlags = platform::WTD_CACHE_ONLY_URL_RETRIEVAL;
        // Runs on another thread so that a call blocked on the FIFO shows as a time-out instead of
        // hanging the test. The lambda copies data, but the copy still points into signature,
        // which outlives the call.
        auto pending = std::async(std::launch::async, [data] { return platform::WinVerifyTrust(data); });
        if (pending.wait_for(20s) != std::future_status::ready) {
            // Release a reader stuck on the FIFO so that the test can end.
            int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
            // Opening and closing the write end lets a blocked reader see the end of the file.
            // With O_NONBLOCK this open fails at once when nobody is reading, where a plain one
            // would block in turn.
            if (fd >= 0) close(fd);
            ADD_FAILURE() << "the trust call did not return";
        }
        // Also waits for the thread, which is why a stuck reader had to be released first.
        EXPECT_EQ(pending.get(), c.expected) << std::hex;
    }
}

// The signature file: read whole up to 1 MiB, nothing that is not a plain non-empty file.
TEST(DetachedSignatureFile, IsABoundedPlainFile) {
    // Needs no PKI, so it is a plain TEST. The module itself is never created; only the path with
    // ".p7s" added is.
    struct FileCase {
        const char* label;
        std::function<bool(const std::string&)> make; // makes "<module>.p7s"
        bool read;
        std::size_t size;
    };
    // The limit is inclusive: exactly kMaxSignatureFileSize bytes are read and one more is
    // refused. A refused file gives no partial content to rely on, so its size column is not
    // compared.
    const FileCase cases[] = {
        {"exactly at the limit",
         [](const std::string& p) {
             return WriteBytes(p, std::vector<std::uint8_t>(platform::kMaxSignatureFileSize, 's'));
         },
         true, platform::kMaxSignatureFileSize},
        {"one byte over the limit",
         [](const std::string& p) {
             return WriteBytes(p, std::vector<std::uint8_t>(platform::kMaxSignatureFileSize + 1, 's'));
         },
         false, 0},
        {"small", [](const std::string& p) { return WriteBytes(p, {0x30, 0x03, 0x02, 0x01, 0x01}); }, true, 5},
        {"empty", [](const std::string& p) { return WriteBytes(p, {}); }, false, 0},
        {"missing", [](const std::string&) { return true; }, false, 0},
        {"a directory", [](const std::string& p) { return mkdir(p.c_str(), 0700) == 0; }, false, 0},
        {"a FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; }, false, 0},
    };
    qntest::TempDir dir;
    int n = 0;
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string module = dir / ("module" + std::to_string(n++));
        ASSERT_TRUE(c.make(module + ".p7s"));
        auto pending = std::async(std::launch::async, [module] {
            // Starts with three bytes so that a reader that appended would be noticed: the small
            // file must give 5 bytes, not 8.
            std::vector<std::uint8_t> blob = {1, 2, 3};
            bool read = platform::ReadDetachedSignature(module, &blob);
            return std::make_pair(read, blob);
        });
        // The same release of a reader stuck on a FIFO as in the module file test; get() below
        // would otherwise wait without end.
        if (pending.wait_for(20s) != std::future_status::ready) {
            int fd = open((module + ".p7s").c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) close(fd);
            ADD_FAILURE() << "reading the signature did not return";
        }
        auto [read, blob] = pending.get();
        EXPECT_EQ(read, c.read);
        if (c.read) {
            EXPECT_EQ(blob.size(), c.size);
            EXPECT_EQ(blob, ReadBytes(module + ".p7s"));
        }
    }
}

// The signer's simple display name, from certificates made in process.
TEST(SignerDisplayName, FollowsTheSimpleDisplayRule) {
    struct NameCase {
        const char* label;
        // Entries stand in the order in which they are given for the certificate. Several rows put
        // the expected one last or in the middle, so that rank and not position has to decide:
        // common name, unit, organisation, e-mail attribute, then alternative e-mail.
        std::vector<sigtest::NameEntry> subject;
        std::string altNames;
        std::u16string expected;
    };
    const int utf8 = V_ASN1_UTF8STRING;
    // Lengths count UTF-16 units. The character outside the basic plane takes two, so that name
    // has 6 units and needs 7 with its terminator. A subject with nothing to show still needs 1,
    // for the terminator alone.
    const NameCase cases[] = {
        {"common name", {{NID_commonName, utf8, "Orvik Corp."}}, {}, u"Orvik Corp."},
        {"first of two common names", {{NID_commonName, utf8, "First"}, {NID_commonName, utf8, "Second"}}, {},
         u"First"},
        {"common name before unit, organisation, e-mail",
         {{NID_pkcs9_emailAddress, V_ASN1_IA5STRING, "a@example.test"}, {NID_organizationName, utf8, "Org"},
          {NID_organizationalUnitName, utf8, "Unit"}, {NID_commonName, utf8, "Common"}},
         "email:b@example.test", u"Common"},
        {"unit before organisation", {{NID_organizationName, utf8, "Org"}, {NID_organizationalUnitName, utf8, "Unit"}},
         {}, u"Unit"},
        {"organisation", {{NID_countryName, V_ASN1_PRINTABLESTRING, "KR"}, {NID_organizationName, utf8, "Org"}}, {},
         u"Org"},
        {"e-mail attribute before alternative e-mail",
         {{NID_pkcs9_emailAddress, V_ASN1_IA5STRING, "a@example.test"}}, "email:b@example.test", u"a@example.test"},
        {"first alternative e-mail", {{NID_countryName, V_ASN1_PRINTABLESTRING, "KR"}},
         "DNS:signer.example.test,email:b@example.test,email:c@example.test", u"b@example.test"},
        {"nothing to show", {{NID_countryName, V_ASN1_PRINTABLESTRING, "KR"}}, "DNS:signer.example.test", u""},
        {"Korean", {{NID_commonName, utf8, "쿼르 코퍼레이션"}}, {}, u"쿼르 코퍼레이션"},
        {"outside the basic plane", {{NID_commonName, utf8, "\xF0\x9D\x92\xAArvik"}}, {}, u"\U0001D4AArvik"},
        {"BMPString", {{NID_commonName, V_ASN1_BMPSTRING, Utf16Be(u"Orvik Corp.")}}, {}, u"Orvik Corp."},
        {"NUL inside", {{NID_commonName, utf8, kNulCommonName}}, {}, std::u16string(u"Orvik Corp.\0evil", 16)},
        {"900 units", {{NID_commonName, utf8, kLongCommonName}}, {},
         std::u16string(kLongCommonName.begin(), kLongCommonName.end())},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.label);
        auto cert = sigtest::MakeCodeSigningCertificate(c.subject, c.altNames, nullptr);
        ASSERT_TRUE(cert);
        // A signer context comes from verifying a message, so each certificate first signs a few
        // bytes. Their content does not matter to the name.
        const std::vector<std::uint8_t> der = sigtest::SignDetached(*cert, "module bytes");
        ASSERT_FALSE(der.empty());
        platform::PCCERT_CONTEXT signer = nullptr;
        ASSERT_TRUE(platform::CryptVerifyMessageSignature(der.data(), der.size(), &signer));
        // Frees the signer on every way out of the round, including the early return of a failed
        // ASSERT.
        std::unique_ptr<const platform::CertContext, void (*)(platform::PCCERT_CONTEXT)> owner(
            signer, platform::CertFreeCertificateContext);

        const auto type = platform::CERT_NAME_SIMPLE_DISPLAY_TYPE;
        const std::uint32_t needed = platform::CertGetNameString(signer, type, 0, nullptr, 0);
        ASSERT_EQ(needed, c.expected.size() + 1);
        // Eight units more than needed, filled with '#', so that a write past the stated size
        // shows up in the test instead of damaging memory.
        std::vector<char16_t> buffer(needed + 8, u'#');
        ASSERT_EQ(platform::CertGetNameString(signer, type, 0, buffer.data(), needed), needed);
        EXPECT_EQ(std::u16string(buffer.data(), needed - 1), c.expected);
        EXPECT_EQ(buffer[needed - 1], u'\0');
        EXPECT_EQ(buffer[needed], u'#') << "written past the given size";

        // A smaller buffer receives the start of the name and a terminator.
        for (std::uint32_t size : {1u, needed / 2, needed - 1}) {
            // Short names make some of these sizes 0 or no smaller than needed; those are skipped.
            // "Orvik Corp." needs 12 and is tried with 1, 6 and 11: size 6 must give "Orvik" and a
            // terminator, and size 1 the terminator alone.
            if (size == 0 || size >= needed) continue;
            // Refilled for each size, since the full name from the call before would hide a write
            // past the end.
            std::fill(buffer.begin(), buffer.end(), u'#');
            ASSERT_EQ(platform::CertGetNameString(signer, type, 0, buffer.data(), size), size);
            EXPECT_EQ(std::u16string(buffer.data(), size - 1), c.expected.substr(0, size - 1));
            EXPECT_EQ(buffer[size - 1], u'\0');
            EXPECT_EQ(buffer[size], u'#');
        }
        // Other name types are not provided.
        EXPECT_EQ(platform::CertGetNameString(signer, /*CERT_NAME_ATTR_TYPE*/ 3, 0, nullptr, 0), 1u);
    }
}

} // namespace
