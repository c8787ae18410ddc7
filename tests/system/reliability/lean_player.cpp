/*
 * Implements both player interfaces in one object that keeps tallies instead of call records.
 * ShowNotification turns a title into a push id, raises that id's counter and puts the click token
 * into a 64-slot ring; ShownTwice, NeverShown and LastTokens read these back. The ring and its
 * write position are shared under tokensLock_, while the counters are atomics. The window
 * procedure is static and finds the object through g_player, so one instance at a time receives
 * the login command.
 */
#include "lean_player.h"

#include <cstdlib>

namespace reltest {

namespace {

constexpr std::size_t kTokens = 64;
LeanPlayer* g_player = nullptr;

// Reads the digits from index 5 up to the first other character: "push 42" gives 42, "push 7x"
// gives 7. Null and other titles give 0, which ShowNotification does not count.
std::uint64_t IdOfTitle(const char16_t* title) {
    if (!title) return 0;
    const std::u16string t(title);
    if (t.rfind(u"push ", 0) != 0) return 0;
    std::uint64_t id = 0;
    for (std::size_t i = 5; i < t.size() && t[i] >= u'0' && t[i] <= u'9'; ++i) id = id * 10 + (t[i] - u'0');
    return id;
}

// Parses upper-case hex after the last colon: "a:1F" gives 1 * 16 + 15 = 31. A lower-case digit or
// a missing colon gives 0.
std::uintptr_t TokenOfCallback(const char16_t* callback) {
    if (!callback) return 0;
    const std::u16string c(callback);
    const std::size_t colon = c.rfind(u':');
    if (colon == std::u16string::npos) return 0;
    std::uintptr_t v = 0;
    for (std::size_t i = colon + 1; i < c.size(); ++i) {
        const char16_t ch = c[i];
        const int d = ch >= u'0' && ch <= u'9' ? ch - u'0' : ch >= u'A' && ch <= u'F' ? ch - u'A' + 10 : -1;
        if (d < 0) return 0;
        v = v * 16 + static_cast<std::uintptr_t>(d);
    }
    return v;
}

} // namespace

// One slot more than maxId lets an id index counts_ directly; slot 0 stays unused.
LeanPlayer::LeanPlayer(std::uint64_t maxId) : counts_(maxId + 1), tokens_(kTokens, 0) {
    g_player = this;
    text_[0] = u"QuorPlayer64/1.0 (lean test player)";
}

LeanPlayer::~LeanPlayer() {
    if (client_) platform::DestroyWindow(client_);
    if (g_player == this) g_player = nullptr;
}

long LeanPlayer::QueryInterface(const void*, void** object) {
    if (object) *object = nullptr;
    return -1;
}

platform::LRESULT LeanPlayer::ClientProc(platform::HWND hwnd, platform::UINT message, platform::WPARAM wParam,
                                          platform::LPARAM lParam) {
    // The low 16 bits of wParam carry the command id, so the high bits are masked off before
    // comparing.
    if (message == platform::WM_COMMAND && (wParam & 0xFFFF) == PLAYER_CMD_LOGIN && g_player)
        g_player->loggedIn_ = !g_player->loggedIn_.load();
    return platform::DefWindowProc(hwnd, message, wParam, lParam);
}

std::uintptr_t LeanPlayer::CreateClient(PlayerWindow, int, int, int) {
    if (!client_) client_ = platform::CreateWindowWithProc(&LeanPlayer::ClientProc);
    return client_;
}

void LeanPlayer::DestroyClient(std::uintptr_t client) {
    if (client && client == client_) {
        platform::DestroyWindow(client_);
        client_ = 0;
    }
}

IPlayerInstance* LeanPlayer::GetInstance(std::uintptr_t client) {
    return client && client == client_ ? static_cast<IPlayerInstance*>(this) : nullptr;
}

const char16_t* LeanPlayer::GetText(int kind, const char16_t* extra) {
    // Called on the main thread only (the exchanges); the texts live until the next call.
    if (kind == 0) return text_[0].c_str();
    if (kind == 1) {
        // Rebuilt on each call, so the extra headers of an earlier call do not pile up.
        text_[1] = u"Authorization: Bearer dev-token\r\n";
        if (extra) text_[1] += extra;
        return text_[1].c_str();
    }
    return nullptr;
}

void LeanPlayer::GetVersion(int* major, int* minor, int* build) {
    if (major) *major = 1;
    if (minor) *minor = 0;
    if (build) *build = 0;
}

void LeanPlayer::ShowNotification(bool, const char16_t* title, const char16_t*, const char16_t* callback,
                                  const char16_t*, const char16_t*, const char16_t*, const char16_t*,
                                  const char16_t*, int) {
    const std::uint64_t id = IdOfTitle(title);
    if (id > 0 && id < counts_.size()) {
        std::uint8_t c = counts_[id].load();
        // Stops at 255: a wrap to 0 would make NeverShown count a push that was shown 256 times.
        if (c < 255) counts_[id].store(static_cast<std::uint8_t>(c + 1));
    }
    {
        std::lock_guard<std::mutex> hold(tokensLock_);
        tokens_[nextToken_ % kTokens] = TokenOfCallback(callback);
        ++nextToken_;
    }
    shown_.fetch_add(1);
}

std::uint64_t LeanPlayer::ShownTwice() const {
    std::uint64_t n = 0;
    for (const auto& c : counts_) n += c.load() > 1 ? 1 : 0;
    return n;
}

std::uint64_t LeanPlayer::NeverShown(std::uint64_t upTo) const {
    std::uint64_t n = 0;
    for (std::uint64_t id = 1; id <= upTo && id < counts_.size(); ++id) n += counts_[id].load() == 0 ? 1 : 0;
    return n;
}

std::vector<std::uintptr_t> LeanPlayer::LastTokens() const {
    std::lock_guard<std::mutex> hold(tokensLock_);
    std::vector<std::uintptr_t> out;
    const std::size_t n = std::min(nextToken_, kTokens);
    // nextToken_ counts all writes and is reduced only when indexing. After 70 writes, i runs from
    // 6 to 69, reading slots 6 to 63 and then 0 to 5, oldest first.
    for (std::size_t i = nextToken_ - n; i < nextToken_; ++i) out.push_back(tokens_[i % kTokens]);
    return out;
}

} // namespace reltest
