// The settings store's file as it is read from disk. Most inputs are framed first: the format line in
// front and a correct checksum line after, so that the fuzzer explores the records rather than the
// checksum; an input whose first byte is 'Q' is taken as the whole file, as it is.
//
// What an intact file holds must survive being written back: the rewritten file reads as intact, with the
// same number of values, and writing it again gives the same bytes.
#include <openssl/sha.h>

#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "platform/posix/registry_file.h"

namespace {

std::string Sha256Hex(const std::string& text) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : md) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string file(reinterpret_cast<const char*>(data), size);
    if (file.empty() || file[0] != 'Q') {
        file = "QuorNotify64-registry 1\n" + file;
        file += "S " + Sha256Hex(file) + "\n";
    }
    std::string rewritten;
    std::size_t values = 0;
    if (!platform::ParseRegistryFileText(file, &rewritten, &values)) return 0;

    QN_FUZZ_CHECK(!rewritten.empty());
    std::string again;
    std::size_t valuesAgain = 0;
    QN_FUZZ_CHECK(platform::ParseRegistryFileText(rewritten, &again, &valuesAgain));
    QN_FUZZ_CHECK(valuesAgain == values);
    QN_FUZZ_CHECK(again == rewritten);
    return 0;
}
