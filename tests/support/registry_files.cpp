/*
 * Builds a settings file from the inside out: names become hex, value lines are gathered under one
 * K line, and RegistryFile puts the first line in front and the digest line behind.
 */
#include "support/registry_files.h"

#include <openssl/sha.h>

#include <cstdio>

namespace qntest {

std::string RegistryHex(const std::u16string& name) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    // The low byte goes first: u"V" is 0x0056 and comes out as "5600".
    for (char16_t c : name)
        for (int b : {c & 0xFF, c >> 8}) {
            out.push_back(d[b >> 4]);
            out.push_back(d[b & 15]);
        }
    return out;
}

std::string RegistryFile(const std::string& body) {
    // The digest covers the first line and the body but not its own S line, so the body must be
    // complete when it is passed in.
    const std::string content = "QuorNotify64-registry 1\n" + body;
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), md);
    std::string sum;
    for (unsigned char b : md) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", b);
        sum += h;
    }
    return content + "S " + sum + "\n";
}

std::u16string RegistryDwordName(int i) {
    const std::string s = "Value-" + std::to_string(i);
    return std::u16string(s.begin(), s.end());
}

std::string RegistryFileOfDwords(const std::u16string& key, int count) {
    std::string body = "K " + RegistryHex(key) + "\n";
    for (int i = 0; i < count; ++i) {
        char data[9];
        const auto v = static_cast<unsigned>(i);
        // Lowest byte first: 258 (0x102) gives "02010000".
        std::snprintf(data, sizeof data, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
        body += "V " + RegistryHex(RegistryDwordName(i)) + " 00000004 " + data + "\n";
    }
    return RegistryFile(body);
}

} // namespace qntest
