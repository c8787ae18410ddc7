// The contract between the notifier and the player module "QuorPlayer64.dll". Self-contained (standard
// headers only): a player module builds against this file and notifier_window_api.h alone.
//
// The module exports GetPlayerFunctions with C linkage; the notifier calls it once with
// PLAYER_INTERFACE_CODE and the address of its IPlayerFunctions pointer, which the module sets.
// Strings are NUL-terminated UTF-16. Texts returned by GetText stay valid until the next call into the module.
#pragma once

#include <cstdint>

// Agreed between the notifier and the player module; a module that does not know it leaves the pointer null.
constexpr std::uint32_t PLAYER_INTERFACE_CODE = 0x51504C31u;

// Window handles of the notifier's window system (see notifier_window_api.h).
using PlayerWindow = std::uintptr_t;

// The contract's window messages, numbered as in the notifier's window system (WM_USER is 0x0400).
// Posted to the notifier's window by a click on a notice whose click text names it; wParam = lParam = the
// text's token.
constexpr std::uint32_t WM_NOTIFICATION_CLICK = 0x0400 + 15; // 1039
// Posted to the notifier's window to have it log the user out; wParam = lParam = LOGOUT_REQUEST_PARAM.
constexpr std::uint32_t WM_LOGOUT_REQUEST = 0x0400 + 154; // 1178
constexpr std::uintptr_t LOGOUT_REQUEST_PARAM = 154;
// The WM_COMMAND identifier that the notifier sends to the player's client window to start a login or logout.
constexpr std::uintptr_t PLAYER_CMD_LOGIN = 10187;

class IPlayerInstance {
public:
    virtual bool IsPromptBlocked() = 0;
    virtual void ShowNotification(bool live, const char16_t* title, const char16_t* text, const char16_t* callback,
                                  const char16_t* imageUrl, const char16_t* impressionUrl, const char16_t* hitUrl,
                                  const char16_t* cancelUrl, const char16_t* deviceId, int showTimeMs) = 0;
    virtual void CompleteLogout() = 0;
    virtual bool IsLoginPending() = 0;

protected:
    ~IPlayerInstance() = default;
};

class IPlayerFunctions {
public:
    // IUnknown; only Release is called, at process end.
    virtual long QueryInterface(const void* iid, void** object) = 0;
    virtual unsigned long AddRef() = 0;
    virtual unsigned long Release() = 0;

    virtual void Uninitialize() = 0;
    // Returns the client handle, which is also a window that accepts WM_COMMAND PLAYER_CMD_LOGIN.
    virtual std::uintptr_t CreateClient(PlayerWindow owner, int reserved1, int kind, int reserved2) = 0;
    virtual void DestroyClient(std::uintptr_t client) = 0;
    virtual IPlayerInstance* GetInstance(std::uintptr_t client) = 0;
    virtual void SetProductName(int reserved, const char16_t* name) = 0;
    virtual bool IsLoggedIn() = 0;
    // Kind 0: user agent; kind 1: the whole extra header block holding `extra`; kinds 10 and 11: the
    // device identifier, plain or with the platform suffix (empty when none). May return null.
    virtual const char16_t* GetText(int kind, const char16_t* extra) = 0;
    virtual void GetVersion(int* major, int* minor, int* build) = 0;
    virtual bool IsPlayerLink(const char16_t* link) = 0;
    virtual void OpenLink(const char16_t* link) = 0;

protected:
    ~IPlayerFunctions() = default;
};

extern "C" {
typedef long (*GetPlayerFunctionsFn)(std::uint32_t interfaceCode, IPlayerFunctions** functions);
}
