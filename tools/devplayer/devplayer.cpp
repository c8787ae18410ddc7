// The development player module: behaves like the player's module for the notifier that loads it,
// configured by a JSON file (config.cpp), recording every call it receives as one JSON line
// (player_state.cpp), and driven from outside (clicks, logout requests, state changes) through a control
// socket (control_socket.cpp): a Unix socket, or on Windows a loopback TCP port written into the control
// file. This file is the module's two interfaces, its client windows and its export. See README.md beside it.
#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config.h"
#include "player/player_interface.h"
#include "player_state.h"
#include "utf.h"
#include "window_calls.h"

namespace {

using namespace devplayer;

constexpr long S_OK_ = 0;
// The cast through int32_t makes the code negative wherever long has 64 bits: 0x80004002 becomes
// -2147467262 there too, where a plain conversion would give a positive number, and a caller
// testing for a result below zero would take the failure for success.
constexpr long E_NOINTERFACE_ = static_cast<long>(static_cast<std::int32_t>(0x80004002u));
constexpr long E_INVALIDARG_ = static_cast<long>(static_cast<std::int32_t>(0x80070057u));
constexpr long E_FAIL_ = static_cast<long>(static_cast<std::int32_t>(0x80004005u));

constexpr std::uint32_t WM_DESTROY_ = 0x0002;
constexpr std::uint32_t WM_COMMAND_ = 0x0111;

// A null pointer becomes JSON null and an empty string stays "", so the log tells the two apart.
Json::Value Text(const char16_t* text) { return text ? Json::Value(ToUtf8(text)) : Json::Value(Json::nullValue); }

Json::Value Call(const char* name) {
    Json::Value v;
    v["call"] = name;
    return v;
}

// Finds the Core that owns the window through the table in player_state.cpp. A window that is not
// in the table, or whose Core is gone, gets 0 and leaves no log line; so do messages sent while
// CreateClient is still creating the window.
std::intptr_t ClientWindowProc(std::uintptr_t window, std::uint32_t message, std::uintptr_t wParam,
                               std::intptr_t lParam) {
    try {
        std::shared_ptr<Core> core;
        {
            std::lock_guard<std::mutex> lock(WindowsMutex());
            const auto it = Windows().find(window);
            // The strong reference keeps the Core alive until this call ends, even if the last
            // Release comes meanwhile. The table's lock covers the lookup alone, so logging does
            // not hold up other windows.
            if (it != Windows().end()) core = it->second.lock();
        }
        if (!core) return 0;
        // WM_COMMAND carries the command's id in the low 16 bits of wParam and a notification code
        // in the high ones, so the high half is masked off: 0x00010007 and 0x00000007 name the
        // same command.
        if (message == WM_COMMAND_ && (wParam & 0xFFFF) == PLAYER_CMD_LOGIN) {
            // The player's login or logout, done at once.
            const bool loggedIn = core->ToggleLogin();
            Json::Value v = Call("PLAYER_CMD_LOGIN");
            v["window"] = Handle(window);
            v["wParam"] = Handle(wParam);
            v["lParam"] = static_cast<Json::Int64>(lParam);
            v["loggedIn"] = loggedIn;
            core->Log(v);
            return 0;
        }
        Json::Value v = Call("clientMessage");
        v["window"] = Handle(window);
        v["message"] = message;
        v["wParam"] = Handle(wParam);
        v["lParam"] = static_cast<Json::Int64>(lParam);
        core->Log(v);
    } catch (...) { // a window procedure called by the notifier's window system: nothing may pass back into it
    }
    return 0;
}

// R is deduced from the fallback, and the result of f is converted to it. Callers whose fallback
// is 0 or nullptr but whose result is a handle or a pointer must name R themselves, as
// CreateClient, GetInstance and GetText do. The fallback also replaces an answer already worked
// out when logging it throws.
template <typename R, typename F> R Guarded(R fallback, F f) noexcept {
    try {
        return f();
    } catch (...) { // the interfaces' methods, called by the notifier: nothing may pass back into it
        return fallback;
    }
}

// Has no reference count of its own: it is a member of Functions, so a pointer got from
// GetInstance is valid until the last Release of that object.
class Instance final : public IPlayerInstance {
public:
    explicit Instance(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    bool IsPromptBlocked() override {
        return Guarded(false, [&] {
            // The value is copied out under the Core's lock and logged after it is released. Log
            // takes the same non-recursive mutex, so calling it inside With would deadlock.
            const bool r = core_->With([](Config& c) { return c.promptBlocked; });
            Json::Value v = Call("IsPromptBlocked");
            v["result"] = r;
            core_->Log(v);
            return r;
        });
    }

    void ShowNotification(bool live, const char16_t* title, const char16_t* text, const char16_t* callback,
                          const char16_t* imageUrl, const char16_t* impressionUrl, const char16_t* hitUrl,
                          const char16_t* cancelUrl, const char16_t* deviceId, int showTimeMs) override {
        Guarded(0, [&] {
            Json::Value n;
            n["live"] = live;
            n["title"] = Text(title);
            n["text"] = Text(text);
            n["callback"] = Text(callback);
            n["imageUrl"] = Text(imageUrl);
            n["impressionUrl"] = Text(impressionUrl);
            n["hitUrl"] = Text(hitUrl);
            n["cancelUrl"] = Text(cancelUrl);
            n["deviceId"] = Text(deviceId);
            n["showTimeMs"] = showTimeMs;
            // The notification is kept before "call" is added, so the control socket's answers
            // show its own fields alone. The kept "callback" is what the click command later
            // parses.
            core_->AddShown(n);
            n["call"] = "ShowNotification";
            core_->Log(n);
            return 0;
        });
    }

    // Only records the call: loggedIn stays as it was, so IsLoggedIn answers as before.
    void CompleteLogout() override {
        Guarded(0, [&] {
            core_->Log(Call("CompleteLogout"));
            return 0;
        });
    }

    bool IsLoginPending() override {
        return Guarded(false, [&] {
            const bool r = core_->With([](Config& c) { return c.loginPending; });
            Json::Value v = Call("IsLoginPending");
            v["result"] = r;
            core_->Log(v);
            return r;
        });
    }

private:
    std::shared_ptr<Core> core_;
};

class Functions final : public IPlayerFunctions {
public:
    explicit Functions(std::shared_ptr<Core> core) : core_(core), instance_(core) {}

    // Offers no other interface: *object is set to null, and the result is E_NOINTERFACE_, or
    // E_INVALIDARG_ when there is nowhere to put an object. The log tells only whether an iid was
    // given.
    long QueryInterface(const void* iid, void** object) override {
        return Guarded(E_FAIL_, [&] {
            if (object) *object = nullptr;
            Json::Value v = Call("QueryInterface");
            v["iid"] = iid != nullptr;
            core_->Log(v);
            return object ? E_NOINTERFACE_ : E_INVALIDARG_;
        });
    }

    unsigned long AddRef() override {
        // Counted outside Guarded, so a failure to log cannot lose a reference. The count starts
        // at 1, so the first AddRef returns 2.
        const unsigned long n = ++refs_;
        Guarded(0, [&] {
            Json::Value v = Call("AddRef");
            v["result"] = static_cast<Json::UInt64>(n);
            core_->Log(v);
            return 0;
        });
        return n;
    }

    unsigned long Release() override {
        // The decision to delete rests on this local copy. Reading refs_ again could show another
        // thread's change, and after the delete the member no longer exists.
        const unsigned long n = --refs_;
        Guarded(0, [&] {
            Json::Value v = Call("Release");
            v["result"] = static_cast<Json::UInt64>(n);
            core_->Log(v);
            return 0;
        });
        if (n == 0) {
            // The control socket's handler holds a shared_ptr to the Core, so dropping core_ alone
            // would leave the Core and its serving thread running. Stopping first ends the thread
            // and lets go of that reference.
            core_->StopControl();
            delete this;
        }
        return n;
    }

    // Sets a flag that the state command reports. Clients and the control socket go on working
    // until the last Release.
    void Uninitialize() override {
        Guarded(0, [&] {
            core_->SetUninitialized();
            core_->Log(Call("Uninitialize"));
            return 0;
        });
    }

    std::uintptr_t CreateClient(PlayerWindow owner, int reserved1, int kind, int reserved2) override {
        return Guarded<std::uintptr_t>(0, [&] {
            std::uintptr_t client = 0;
            // Not under the lock: the window system may call the procedure while it creates the window.
            if (Exe().create) client = Exe().create(&ClientWindowProc);
            if (client) {
                std::lock_guard<std::mutex> lock(WindowsMutex());
                // The table holds a weak reference, so a client that was not destroyed does not
                // keep the Core alive. Assignment also replaces an old entry if the window system
                // hands out the same handle again.
                Windows()[client] = core_;
            }
            // Called even when no window was created: the client list skips 0, but the owner is
            // still recorded, and logout-request posts to the owner of the latest CreateClient.
            core_->AddClient(client, owner);
            Json::Value v = Call("CreateClient");
            v["owner"] = Handle(owner);
            v["reserved1"] = reserved1;
            v["kind"] = kind;
            v["reserved2"] = reserved2;
            v["result"] = Handle(client);
            core_->Log(v);
            return client;
        });
    }

    void DestroyClient(std::uintptr_t client) override {
        Guarded(0, [&] {
            // RemoveClient succeeds once per listed handle, so a second DestroyClient for the same
            // client is logged with known false and destroys nothing.
            const bool known = client && core_->RemoveClient(client);
            Json::Value v = Call("DestroyClient");
            v["client"] = Handle(client);
            v["known"] = known;
            core_->Log(v);
            if (known) {
                if (Exe().destroy) Exe().destroy(client); // WM_DESTROY still reaches the procedure
                // Locked only after destroy has returned, because the procedure takes this mutex
                // for the messages it gets during the destruction. The entry is erased last so
                // that those messages still find their Core and are logged.
                std::lock_guard<std::mutex> lock(WindowsMutex());
                Windows().erase(client);
            }
            return 0;
        });
    }

    IPlayerInstance* GetInstance(std::uintptr_t client) override {
        return Guarded<IPlayerInstance*>(nullptr, [&] {
            const bool offered = core_->With([](Config& c) { return c.instance; });
            // Null unless the configuration offers an instance and the client is one that
            // CreateClient made and DestroyClient has not removed. All clients share the one
            // instance_.
            IPlayerInstance* r = (offered && client && core_->HasClient(client)) ? &instance_ : nullptr;
            Json::Value v = Call("GetInstance");
            v["client"] = Handle(client);
            v["result"] = r != nullptr;
            core_->Log(v);
            return r;
        });
    }

    void SetProductName(int reserved, const char16_t* name) override {
        Guarded(0, [&] {
            // A null name is stored as an empty string, while the log line below keeps it as null.
            core_->SetProductName(name ? ToUtf8(name) : std::string());
            Json::Value v = Call("SetProductName");
            v["reserved"] = reserved;
            v["name"] = Text(name);
            core_->Log(v);
            return 0;
        });
    }

    // Reports the flag that PLAYER_CMD_LOGIN flips in ClientWindowProc, read afresh on each call.
    bool IsLoggedIn() override {
        return Guarded(false, [&] {
            const bool r = core_->With([](Config& c) { return c.loggedIn; });
            Json::Value v = Call("IsLoggedIn");
            v["result"] = r;
            core_->Log(v);
            return r;
        });
    }

    // The returned pointer stays valid until the same thread next gets an answer for the same
    // kind, or ends. A kind listed in nullKinds, or not handled in the switch, gives null.
    const char16_t* GetText(int kind, const char16_t* extra) override {
        return Guarded<const char16_t*>(nullptr, [&]() -> const char16_t* {
            // One slot per kind and thread: kind 11 comes from the push thread while the main thread
            // asks for the others, and each answer must outlive the other thread's next call.
            thread_local std::map<int, std::u16string> slots;
            const std::string extraText = extra ? ToUtf8(extra) : std::string();
            const std::optional<std::string> answer = core_->With([&](Config& c) -> std::optional<std::string> {
                // Checked before the switch, so a listed kind gives null even if a text is
                // configured for it.
                for (int k : c.nullKinds)
                    if (k == kind) return std::nullopt;
                switch (kind) {
                case 0: return c.userAgent;
                // The extra text is appended with no separator: headers "a" and extra "b" give
                // "ab". The other kinds ignore it.
                case 1: return c.headers + extraText;
                case 10: return c.deviceId10;
                case 11: return c.deviceId11;
                default: return std::nullopt;
                }
            });
            Json::Value v = Call("GetText");
            v["kind"] = kind;
            v["extra"] = Text(extra);
            v["result"] = answer ? Json::Value(*answer) : Json::Value(Json::nullValue);
            core_->Log(v);
            if (!answer) return nullptr;
            std::u16string& slot = slots[kind];
            slot = ToUtf16(*answer);
            return slot.c_str();
        });
    }

    void GetVersion(int* major, int* minor, int* build) override {
        Guarded(0, [&] {
            int version[3];
            // The three numbers are copied under one lock, so a set command on the control thread
            // cannot mix two versions. Null out pointers are skipped below, but the log line has
            // all three numbers.
            core_->With([&](Config& c) {
                std::memcpy(version, c.version, sizeof version);
                return 0;
            });
            if (major) *major = version[0];
            if (minor) *minor = version[1];
            if (build) *build = version[2];
            Json::Value v = Call("GetVersion");
            v["result"] = Json::Value(Json::arrayValue);
            for (int n : version) v["result"].append(n);
            core_->Log(v);
            return 0;
        });
    }

    bool IsPlayerLink(const char16_t* link) override {
        return Guarded(false, [&] {
            const std::string text = link ? ToUtf8(link) : std::string();
            // The comparison is by exact bytes, case included: the prefix "abc:" matches "abc:1"
            // but neither "ABC:1" nor the shorter "ab". An empty prefix is skipped because it
            // would match every link, and a null link is never a match.
            const bool r = link && core_->With([&](Config& c) {
                for (const auto& p : c.playerLinkPrefixes)
                    if (!p.empty() && text.compare(0, p.size(), p) == 0) return true;
                return false;
            });
            Json::Value v = Call("IsPlayerLink");
            v["link"] = Text(link);
            v["result"] = r;
            core_->Log(v);
            return r;
        });
    }

    // Records the link and opens nothing.
    void OpenLink(const char16_t* link) override {
        Guarded(0, [&] {
            Json::Value v = Call("OpenLink");
            v["link"] = Text(link);
            core_->Log(v);
            return 0;
        });
    }

private:
    // Private, so that the object can be neither put on the stack nor deleted from outside:
    // Release is the way it ends.
    ~Functions() = default;

    // Starts at 1 for the reference that GetPlayerFunctions hands to its caller.
    std::atomic<unsigned long> refs_{1};
    std::shared_ptr<Core> core_;
    Instance instance_;
};

} // namespace

#ifdef _WIN32
#define QN_MODULE_EXPORT __declspec(dllexport)
#else
#define QN_MODULE_EXPORT __attribute__((visibility("default")))
#endif

// Each successful call reads the configuration anew and makes its own Core and Functions. The C
// linkage keeps the exported name unmangled, so the loader can look it up by this name.
extern "C" QN_MODULE_EXPORT long GetPlayerFunctions(std::uint32_t interfaceCode,
                                                                           IPlayerFunctions** functions) {
    try {
        if (functions) *functions = nullptr;
        LoadedConfig loaded = LoadConfig();
        // Copied for the log line, since loaded is moved into the Core next.
        const std::string path = loaded.path, status = loaded.status;
        const std::vector<std::string> problems = loaded.problems;
        auto core = std::make_shared<Core>(std::move(loaded));
        const bool accepted = interfaceCode == PLAYER_INTERFACE_CODE && functions;
        Json::Value v = Call("GetPlayerFunctions");
        v["code"] = interfaceCode;
        v["accepted"] = accepted;
        v["config"] = path;
        v["configStatus"] = status;
        v["configProblems"] = Json::Value(Json::arrayValue);
        for (const auto& p : problems) v["configProblems"].append(p);
        // Logged before the refusal, so a call with a wrong code or a null pointer leaves a record
        // too. A refused Core goes away on return, before any control socket was started.
        core->Log(v);
        if (!accepted) return functions ? E_NOINTERFACE_ : E_INVALIDARG_;
        *functions = new Functions(core);
        // A control socket that cannot be bound is logged by StartControl and does not fail the
        // call.
        core->StartControl();
        return S_OK_;
    } catch (...) { // the module's entry, called by the notifier: nothing may pass back into it
        return E_FAIL_;
    }
}
