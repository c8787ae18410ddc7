#include "device/device_id.h"

#include <mutex>

#include "platform/registry.h"
#include "platform/text.h"

namespace {

// Only the first 30 records of the adapter list take part in the binding (the list holds up to 32).
constexpr std::size_t kMaxBindingAdapters = 30;

std::mutex g_cacheLock;
bool g_cacheSet = false;         // the cached text may legitimately be empty (no GUID could be made)
std::u16string g_deviceGuidCache;

const char16_t kHexUpper[] = u"0123456789ABCDEF";

void AppendHex(std::u16string& out, std::uint32_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i) out.push_back(kHexUpper[(value >> (4 * i)) & 0x0F]);
}

int HexDigitValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// One piece read the way "%x" reads it into a 32-bit variable that starts at 0: leading white space,
// an optional sign and "0x" prefix, then hexadecimal digits; no digits leave the 0.
std::uint32_t ScanHex(const std::u16string& piece) {
    std::size_t i = 0;
    while (i < piece.size() && platform::IsScanfSpace(piece[i])) ++i;
    bool negative = false;
    if (i < piece.size() && (piece[i] == u'+' || piece[i] == u'-')) {
        negative = piece[i] == u'-';
        ++i;
    }
    if (i + 1 < piece.size() && piece[i] == u'0' && (piece[i + 1] == u'x' || piece[i + 1] == u'X') &&
        i + 2 < piece.size() && HexDigitValue(piece[i + 2]) >= 0)
        i += 2;
    std::uint32_t value = 0;
    bool any = false;
    for (; i < piece.size(); ++i) {
        const int d = HexDigitValue(piece[i]);
        if (d < 0) break;
        value = value << 4 | static_cast<std::uint32_t>(d);
        any = true;
    }
    if (!any) return 0;
    return negative ? static_cast<std::uint32_t>(0u - value) : value;
}

// Takes the next `count` characters off the front of `rest`.
std::u16string TakePiece(std::u16string& rest, std::size_t count) {
    std::u16string piece = rest.substr(0, count);
    rest.erase(0, piece.size());
    return piece;
}

std::u16string ReadRegString(platform::HKEY key, const std::u16string& name) {
    // Query the size first, then read; a value changed in between is read again a few times.
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::uint32_t type = 0, size = 0;
        if (platform::RegQueryValueEx(key, name, &type, nullptr, &size) != platform::ERROR_SUCCESS) return {};
        if (type != platform::REG_SZ && type != platform::REG_EXPAND_SZ) return {};
        if (size < 2 || size % 2 != 0) return {};
        std::u16string bytes(size / 2, u'\0');
        std::uint8_t* raw = reinterpret_cast<std::uint8_t*>(&bytes[0]);
        std::uint32_t got = size;
        const long r = platform::RegQueryValueEx(key, name, &type, raw, &got);
        if (r == platform::ERROR_MORE_DATA) continue;
        if (r != platform::ERROR_SUCCESS) return {};
        if (type != platform::REG_SZ && type != platform::REG_EXPAND_SZ) return {};
        if (got < 2 || got % 2 != 0) return {};
        // The data is UTF-16LE whatever the host's byte order.
        std::u16string text(got / 2, u'\0');
        for (std::size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char16_t>(raw[2 * i] | raw[2 * i + 1] << 8);
        if (text.back() != u'\0') return {};
        // Used as a C string: the text ends at its first NUL.
        return text.substr(0, text.find(u'\0'));
    }
    return {};
}

void WriteRegString(platform::HKEY key, const std::u16string& name, const std::u16string& text) {
    std::string bytes;
    bytes.reserve((text.size() + 1) * 2);
    for (char16_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    bytes.append(2, '\0');
    platform::RegSetValueEx(key, name, platform::REG_SZ, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

// Steps 3 to 6: the GUID text kept in the registry when its binding matches this machine, else a new one
// (stored with its binding). Empty when no GUID could be made.
std::u16string SettleDeviceGuid() {
    const std::vector<platform::AdapterAddress> adapters = platform::GetAdaptersInfo();
    const std::uint32_t serial = platform::GetSystemVolumeSerial();

    std::u16string guidText;
    if (const platform::KeyPtr key = platform::CreateKey(kSettingsKey)) {
        guidText = ReadRegString(key.get(), kGuidValueName);
        const std::u16string storedBinding = ReadRegString(key.get(), kGuidHashValueName);
        if (storedBinding.empty() || ComputeMachineBinding(guidText, adapters, serial) != storedBinding)
            guidText.clear();
    }
    if (guidText.empty()) {
        platform::GUID guid;
        if (platform::CoCreateGuid(&guid)) guidText = FormatGuidHex(guid);
        if (const platform::KeyPtr key = platform::CreateKey(kSettingsKey)) {
            WriteRegString(key.get(), kGuidValueName, guidText);
            WriteRegString(key.get(), kGuidHashValueName, ComputeMachineBinding(guidText, adapters, serial));
        }
    }
    return guidText;
}

} // namespace

std::u16string FormatGuidHex(const platform::GUID& guid) {
    std::u16string text;
    text.reserve(32);
    AppendHex(text, guid.Data1, 8);
    AppendHex(text, guid.Data2, 4);
    AppendHex(text, guid.Data3, 4);
    for (std::uint8_t b : guid.Data4) AppendHex(text, b, 2);
    return text;
}

platform::GUID ParseGuidHex(const std::u16string& text) {
    std::u16string rest = text;
    platform::GUID guid;
    guid.Data1 = ScanHex(TakePiece(rest, 8));
    guid.Data2 = static_cast<std::uint16_t>(ScanHex(TakePiece(rest, 4)));
    guid.Data3 = static_cast<std::uint16_t>(ScanHex(TakePiece(rest, 4)));
    for (std::uint8_t& b : guid.Data4) b = static_cast<std::uint8_t>(ScanHex(TakePiece(rest, 2)));
    return guid;
}

std::u16string ComputeMachineBinding(const std::u16string& guidText,
                                     const std::vector<platform::AdapterAddress>& adapters,
                                     std::uint32_t volumeSerial) {
    const platform::GUID g = ParseGuidHex(guidText);
    // The GUID's in-memory layout: the three integer fields little-endian, then Data4.
    std::uint8_t b[16];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(g.Data1 >> (8 * i));
    for (int i = 0; i < 2; ++i) b[4 + i] = static_cast<std::uint8_t>(g.Data2 >> (8 * i));
    for (int i = 0; i < 2; ++i) b[6 + i] = static_cast<std::uint8_t>(g.Data3 >> (8 * i));
    for (int i = 0; i < 8; ++i) b[8 + i] = g.Data4[i];

    const std::size_t used = adapters.size() < kMaxBindingAdapters ? adapters.size() : kMaxBindingAdapters;
    for (std::size_t i = 0; i < 16; ++i) {
        for (std::size_t a = 0; a < used; ++a) {
            std::uint32_t length = adapters[a].length;
            if (length > sizeof adapters[a].address) length = sizeof adapters[a].address;
            if (length > 0) b[i] ^= adapters[a].address[i % length];
        }
        b[i] ^= static_cast<std::uint8_t>(volumeSerial >> (8 * (i % 4)));
    }

    platform::GUID mixed;
    mixed.Data1 = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                  static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    mixed.Data2 = static_cast<std::uint16_t>(b[4] | b[5] << 8);
    mixed.Data3 = static_cast<std::uint16_t>(b[6] | b[7] << 8);
    for (int i = 0; i < 8; ++i) mixed.Data4[i] = b[8 + i];
    return platform::StringFromGUID2(mixed);
}

std::u16string GetDeviceId(IPlayerFunctions* player, bool withPlatform) {
    if (player) {
        try {
            const char16_t* answer = player->GetText(withPlatform ? 11 : 10, u"");
            if (answer && answer[0]) return std::u16string(answer);
        } catch (...) { // a call into the player module: one that throws has given no answer
        }
    }
    std::u16string guidText;
    {
        std::lock_guard<std::mutex> lock(g_cacheLock);
        if (!g_cacheSet) {
            g_deviceGuidCache = SettleDeviceGuid();
            g_cacheSet = true;
        }
        guidText = g_deviceGuidCache;
    }
    std::u16string id = u"v1_" + guidText + u"_x64";
    if (withPlatform) id += u"@windows";
    return id;
}

void ResetDeviceIdCacheForTests() {
    std::lock_guard<std::mutex> lock(g_cacheLock);
    g_cacheSet = false;
    g_deviceGuidCache.clear();
}
