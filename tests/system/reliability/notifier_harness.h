// The notifier's own main window, window procedure and timers, run in the test process on the virtual
// clock, with real peers: the broker behind a fault proxy, the push service (optionally behind a second
// proxy) and the development player module. Start-up is the program's own CreateMainWindow; the window
// procedure is wrapped so that the test sees every message it handled and how long each took, and a probe
// thread posts to the window all the time so that the longest wait of a posted message is known.
//
// Virtual time moves only through Advance; the peers and the MQTT library run in real time, so waiting
// for them is PumpUntil, which keeps handling the window's messages meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/window_system.h"
#include "player/player_interface.h"
#include "support/fault_proxy.h"
#include "support/peers.h"
#include "support/session_bus.h"
#include "support/test_support.h"

namespace qntest {
class AppSession;
}

namespace reltest {

inline constexpr platform::UINT WM_PROBE = platform::WM_USER + 601;

struct NotifierOptions {
    bool player = true;        // the dev player module (else pushes become balloons, which need a bus)
    IPlayerFunctions* externalPlayer = nullptr; // a player of the test's own instead of the dev player
    bool loggedIn = false;     // the dev player reports a logged-in user
    bool pushService = false;  // the push service, with its CA trusted
    bool serviceProxy = false; // a fault proxy between the notifier and the push service
    bool probe = true;         // the probe thread
    // A private session bus with the recording notification service (tests/notify/notification_server.py)
    // answering in these modes, and the balloon object on it; empty: no bus.
    std::string balloonModes;
};

// A push as the tests send it: all_push with uniqMessageId `id` (0: none) and the title "push <id>".
std::string PushPayload(std::uint64_t id, const std::string& title = "");

class Notifier {
public:
    static std::unique_ptr<Notifier> Start(const NotifierOptions& options, std::string* error);
    ~Notifier();
    Notifier(const Notifier&) = delete;

    qntest::TestBroker& broker() { return *broker_; }
    qntest::FaultProxy& proxy() { return *proxy_; }
    qntest::FaultProxy* serviceProxy() { return serviceProxy_ ? &*serviceProxy_ : nullptr; }
    qntest::PushServicePeer* service() { return service_.get(); }
    const std::string& clientId() const { return clientId_; }
    IPlayerFunctions* player() const { return player_; }
    // The program's state of this run (its window, history, player client).
    qntest::AppSession& session() { return *session_; }

    // Virtual milliseconds since the window was created; the connection checks fall at 3000 + k * 300000.
    std::uint64_t Now() const;
    static constexpr std::uint64_t CheckAt(int k) { return 3000 + static_cast<std::uint64_t>(k) * 300000; }
    void Advance(std::uint64_t ms);
    void AdvanceTo(std::uint64_t t);
    // Handles the window's messages in real time until done() holds or the time-out has passed.
    bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    void PumpFor(std::chrono::milliseconds duration);

    struct Handled {
        platform::UINT message;
        platform::WPARAM wParam;
        std::uint64_t virtualMs; // when it was handled
        double realMs;           // how long the window procedure took
    };
    std::vector<Handled> HandledMessages(platform::UINT message) const;
    std::vector<Handled> HandledTimers(std::uintptr_t timerId) const;
    // The longest a probe message waited to be handled, and the longest one call of the window procedure
    // took, since the last ResetMeasures.
    double LongestProbeWaitMs() const;
    double LongestHandlingMs() const;
    std::size_t ProbesHandled() const;
    void ResetMeasures();

    // The program's own shutdown (ShutDown without a settings key); returns how long it took, in ms.
    double ShutDownAsTheProgramDoes();

    bool HasClient() const;
    bool Connected() const;
    std::u16string Tooltip() const;

    // To the notifier's own topic; the broker answers once it has handed the push on.
    bool Publish(const std::string& payload, int qos = 0);
    // Titles of every ShowNotification the player was called with, in order.
    std::vector<std::string> ShownTitles() const;
    // How often each uniqMessageId was shown (from the titles "push <id>").
    std::map<std::uint64_t, int> ShownIds() const;
    // uniqMessageIds of every PUBLISH that the proxy forwarded to the notifier whole.
    std::multiset<std::uint64_t> DeliveredIds();
    // The proxy's counter of accepted connections.
    int ProxyAccepted();
    // Every CONNECT the broker has seen from this notifier.
    int BrokerConnects();
    // Waits until the broker has the notifier's connection with its subscriptions.
    bool WaitSubscribed();

    // Player calls of that name in the call log, in order.
    std::vector<Json::Value> PlayerCalls(const std::string& name) const;
    // Calls of that name ("Notify", "CloseNotification") the notification service recorded, in order.
    std::vector<Json::Value> NotificationCalls(const std::string& name) const;

private:
    Notifier() = default;
    static platform::LRESULT WrappedProc(platform::HWND, platform::UINT, platform::WPARAM, platform::LPARAM);

    NotifierOptions options_;
    std::optional<qntest::IsolatedHome> home_;
    std::unique_ptr<qntest::AppSession> session_; // the program's state for this run
    std::optional<qntest::TempDir> dir_;
    std::optional<qntest::TestBroker> broker_;
    std::optional<qntest::FaultProxy> proxy_;
    std::unique_ptr<qntest::PushServicePeer> service_;
    std::optional<qntest::FaultProxy> serviceProxy_;
    std::unique_ptr<qntest::PrivateSessionBus> bus_;
    std::optional<qntest::ChildProcess> notificationServer_;
    std::string notificationLog_;
    IPlayerFunctions* player_ = nullptr;
    std::string callLog_;
    std::string clientId_;
    std::uint64_t t0_ = 0;
    bool shutDown_ = false;
};

} // namespace reltest
