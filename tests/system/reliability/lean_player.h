// A player for measuring the notifier's own memory: it answers like the development player (user agent,
// header block, login toggled by PLAYER_CMD_LOGIN on its client window, web links opened by itself) but
// keeps nothing per notification except a count per push id and the last few click texts, all of it
// allocated up front. The development player keeps a copy of the last thousand notifications it was
// shown and logs every call, which over a long run would measure the player, not the notifier.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/window_system.h"
#include "player/player_interface.h"

namespace reltest {

class LeanPlayer final : public IPlayerFunctions, public IPlayerInstance {
public:
    // Counts shows of push ids 1 .. maxId (titles "push <id>").
    explicit LeanPlayer(std::uint64_t maxId);
    ~LeanPlayer();

    // IPlayerFunctions
    long QueryInterface(const void*, void** object) override;
    unsigned long AddRef() override { return 1; }
    unsigned long Release() override { return 1; }
    void Uninitialize() override {}
    std::uintptr_t CreateClient(PlayerWindow owner, int, int, int) override;
    void DestroyClient(std::uintptr_t client) override;
    IPlayerInstance* GetInstance(std::uintptr_t client) override;
    void SetProductName(int, const char16_t*) override {}
    bool IsLoggedIn() override { return loggedIn_.load(); }
    const char16_t* GetText(int kind, const char16_t* extra) override;
    void GetVersion(int* major, int* minor, int* build) override;
    bool IsPlayerLink(const char16_t*) override { return false; }
    void OpenLink(const char16_t*) override { opened_.fetch_add(1); }

    // IPlayerInstance
    bool IsPromptBlocked() override { return false; }
    void ShowNotification(bool, const char16_t* title, const char16_t*, const char16_t* callback, const char16_t*,
                          const char16_t*, const char16_t*, const char16_t*, const char16_t*, int) override;
    void CompleteLogout() override { logouts_.fetch_add(1); }
    bool IsLoginPending() override { return false; }

    void SetLoggedIn(bool on) { loggedIn_ = on; }
    std::uint64_t shown() const { return shown_.load(); }
    std::uint64_t opened() const { return opened_.load(); }
    std::uint64_t logouts() const { return logouts_.load(); }
    // Push ids shown more than once, and ids up to `upTo` never shown.
    std::uint64_t ShownTwice() const;
    std::uint64_t NeverShown(std::uint64_t upTo) const;
    // The click tokens (wParam = lParam) of the last shown notifications, newest last.
    std::vector<std::uintptr_t> LastTokens() const;

private:
    static platform::LRESULT ClientProc(platform::HWND, platform::UINT, platform::WPARAM, platform::LPARAM);

    std::atomic<bool> loggedIn_{false};
    std::atomic<std::uint64_t> shown_{0}, opened_{0}, logouts_{0};
    std::vector<std::atomic<std::uint8_t>> counts_;
    mutable std::mutex tokensLock_;
    std::vector<std::uintptr_t> tokens_; // ring
    std::size_t nextToken_ = 0;
    platform::HWND client_ = 0;
    std::u16string text_[2];
};

} // namespace reltest
