/*
 * Runs the notifier's main window, push channel and player inside the test process, against a test
 * broker behind a proxy and on a virtual clock. Notifier::Start builds the surroundings and puts
 * WrappedProc around the real window procedure; a test then moves time with AdvanceTo, lets
 * messages through with PumpUntil, and reads results from the call logs, the broker or the
 * measurements. The measurements sit in the global g_record, which Start clears, so Notifier
 * objects must follow one another and not overlap.
 */
#include "notifier_harness.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "support/app_session.h"
#include "device/device_id.h"
#include "notify/balloon.h"
#include "platform/shell.h"
#include "platform/text.h"
#include "pushchannel/push_channel.h"

namespace reltest {

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::int64_t MicrosNow() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// What the wrapped window procedure saw. Main thread only, except the probe counters.
struct Record {
    std::mutex lock;
    std::vector<Notifier::Handled> handled;
    double longestHandling = 0;
    std::atomic<std::int64_t> longestProbeWaitUs{0};
    std::atomic<std::size_t> probes{0};
};
// Global because WrappedProc is static and has no Notifier to write to.
Record g_record;

class ProbeThread {
public:
    // Posts a time-stamped WM_PROBE about every 5 ms; the time until WrappedProc gets it shows how
    // long the message loop was held up. Stop must come before a second Start, because assigning
    // to a std::thread that is still joinable ends the process.
    void Start(platform::HWND window) {
        stop_ = false;
        thread_ = std::thread([this, window] {
            // Bounded: it ends with the notifier object, at the latest after an hour of real time.
            const auto end = Clock::now() + std::chrono::hours(1);
            while (!stop_ && Clock::now() < end) {
                platform::PostMessage(window, WM_PROBE, 0, static_cast<platform::LPARAM>(MicrosNow()));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    // Does nothing harmful when no probe was started: the thread is then not joinable and the join
    // is left out.
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
ProbeThread g_probe;

std::string RandomClientId() {
    std::random_device rd;
    char buf[48];
    // Makes 3 + 32 + 4 = 39 characters, which fit the 48-byte buffer with the terminator.
    std::snprintf(buf, sizeof buf, "v1_%08X%08X%08X%08X_x64", rd(), rd(), rd(), rd());
    return buf;
}

} // namespace

// With an empty title the push is called "push <id>", the form that ShownIds and LeanPlayer turn
// back into a number. Id 0 leaves out uniqMessageId, so DeliveredIds passes over such a push.
std::string PushPayload(std::uint64_t id, const std::string& title) {
    Json::Value p;
    p["push_type"] = "all_push";
    p["expireTimeMillis"] = 3000;
    Json::Value& t = p["all_push"];
    t["title"] = title.empty() ? "push " + std::to_string(id) : title;
    t["description"] = "text of " + std::to_string(id);
    t["link"] = "https://example.invalid/" + std::to_string(id);
    if (id != 0) t["uniqMessageId"] = Json::UInt64(id);
    return qntest::JsonLine(p);
}

platform::LRESULT Notifier::WrappedProc(platform::HWND hwnd, platform::UINT message, platform::WPARAM wParam,
                                        platform::LPARAM lParam) {
    // Probes end here and do not reach MainWindowProc, so they neither fill the handled list nor
    // count as handling time.
    if (message == WM_PROBE) {
        const std::int64_t waited = MicrosNow() - static_cast<std::int64_t>(lParam);
        std::int64_t seen = g_record.longestProbeWaitUs.load();
        // Raises the maximum without a lock. When the exchange fails, seen is reloaded, and the
        // loop ends once the stored value is at least waited: with 300 stored, a wait of 500
        // replaces it and a wait of 200 leaves it.
        while (waited > seen && !g_record.longestProbeWaitUs.compare_exchange_weak(seen, waited)) {
        }
        g_record.probes.fetch_add(1);
        return 0;
    }
    const std::uint64_t at = platform::GetTickCount64();
    const auto start = Clock::now();
    const platform::LRESULT r = MainWindowProc(hwnd, message, wParam, lParam);
    const double took = MsSince(start);
    // Locked only after MainWindowProc has returned: a handler may cause another message to be
    // handled inside it, and that inner call takes the same non-recursive mutex. The inner message
    // is then recorded first, and its time is also part of the outer one's.
    std::lock_guard<std::mutex> lock(g_record.lock);
    g_record.handled.push_back(Handled{message, wParam, at, took});
    if (took > g_record.longestHandling) g_record.longestHandling = took;
    return r;
}

// Any failed step returns null, and the half-built object goes through the destructor, which
// therefore has to cope with a missing player or window.
std::unique_ptr<Notifier> Notifier::Start(const NotifierOptions& options, std::string* error) {
    std::unique_ptr<Notifier> n(new Notifier());
    n->options_ = options;
    n->home_.emplace();
    n->dir_.emplace();
    n->session_ = std::make_unique<qntest::AppSession>();
    qntest::AppSession& session = *n->session_;
    ResetDeviceIdCacheForTests();
    {
        std::lock_guard<std::mutex> lock(g_record.lock);
        g_record.handled.clear();
        g_record.longestHandling = 0;
    }
    g_record.longestProbeWaitUs = 0;
    g_record.probes = 0;

    n->broker_ = qntest::TestBroker::Start(error);
    if (!n->broker_) return nullptr;
    n->proxy_ = qntest::FaultProxy::Start(n->broker_->port(), true, error);
    if (!n->proxy_) return nullptr;
    // The session is given the proxy's port, not the broker's, so its connections pass through the
    // proxy, where ProxyAccepted and DeliveredIds look.
    session.SetBroker("127.0.0.1", n->proxy_->port());
    if (options.pushService) {
        n->service_ = qntest::PushServicePeer::Start();
        if (!n->service_) {
            if (error) *error = "the push service did not start";
            return nullptr;
        }
        int port = n->service_->port();
        if (options.serviceProxy) {
            n->serviceProxy_ = qntest::FaultProxy::Start(port, false, error);
            if (!n->serviceProxy_) return nullptr;
            // From here the settings name the proxy's port, while the CA file still comes from the
            // service behind it.
            port = n->serviceProxy_->port();
        }
        session.Settings().pushApiHost = "127.0.0.1:" + std::to_string(port);
        session.Settings().httpsCaFile = n->service_->caFile();
    } else {
        // Nothing listens there: an exchange fails at once.
        session.Settings().pushApiHost = "127.0.0.1:1";
    }

    if (!options.balloonModes.empty()) {
        n->bus_ = qntest::PrivateSessionBus::Start(*n->dir_, error);
        if (!n->bus_) return nullptr;
        n->notificationLog_ = *n->dir_ / "notifications.jsonl";
        n->notificationServer_ = qntest::ChildProcess::Start(
            {"/usr/bin/python3", qntest::SourceDir() + "/tests/notify/notification_server.py", n->notificationLog_,
             "--modes", options.balloonModes},
            {}, *n->dir_ / "notification_server.err");
        // Waits up to 15 s of real time for the server's "ready" line, so that the balloon object
        // is opened only once something can answer it on the private bus.
        if (!n->notificationServer_ || n->notificationServer_->ReadLine(15s) != std::optional<std::string>("ready")) {
            if (error) *error = "the notification service did not start";
            return nullptr;
        }
        session.SetBalloons(notify::Balloons::Open(platform::LoadIcon(IDI_MAIN_ICON)));
        if (!session.Balloons()) {
            if (error) *error = "no balloon object on the private bus";
            return nullptr;
        }
    }

    // Has to come before t0_ is read: Now and HandledMessages subtract t0_ from later readings of
    // the same clock.
    platform::InstallVirtualClock();
    RegisterMainWindowClass();
    // Registers the same class name again with the wrapper as its procedure. This must stand
    // between RegisterMainWindowClass and CreateMainWindow, so that the window is created with
    // WrappedProc.
    platform::RegisterClass(kWindowClassName, &Notifier::WrappedProc);
    if (!CreateMainWindow()) {
        if (error) *error = "the main window was not created";
        return nullptr;
    }
    n->t0_ = platform::GetTickCount64() - 0;
    session.SetNotifySound(0);
    session.SetDeviceId(GetDeviceId(nullptr, false));
    session.SetPlatform(kPlatformText);
    // Publish, WaitSubscribed and BrokerConnects name the client to the broker by this text.
    n->clientId_ = platform::Utf16ToUtf8(session.DeviceId());
    if (n->clientId_.empty()) n->clientId_ = RandomClientId();

    // An external player stays the caller's: the destructor neither uninitializes nor releases it.
    // It also sets no callLog_, so PlayerCalls and ShownTitles have no log of it; ask the player
    // object itself.
    if (options.externalPlayer) {
        n->player_ = options.externalPlayer;
        session.MakePlayerClient(n->player_);
    } else if (options.player) {
        Json::Value config(Json::objectValue);
        config["loggedIn"] = options.loggedIn;
        std::optional<qntest::LoadedDevPlayer> player = qntest::LoadDevPlayer(*n->dir_, config, error);
        if (!player) return nullptr;
        n->player_ = player->functions;
        n->callLog_ = player->logPath;
        n->player_->SetProductName(0, u"QuorPlayer64");
        session.MakePlayerClient(n->player_);
    }
    // The session's push-service client, as StartSession makes it once the player is known.
    session.MakePushServiceClient();
    // Started last, because the probe thread needs the window handle and no later step can fail
    // and return.
    if (options.probe) g_probe.Start(session.Window());
    return n;
}

// Takes things down in order of use: the probe thread stops before its window is destroyed, and
// the push channel closes before the player client and the player go, since a delivery may still
// be calling the player. The session ends last, after the queue has been emptied.
Notifier::~Notifier() {
    g_probe.Stop();
    if (!session_) return;
    ClosePushChannel();
    session_->EndPlayerClient();
    if (player_ && !options_.externalPlayer) {
        if (!shutDown_) player_->Uninitialize(); // ShutDown did it
        player_->Release();
    }
    session_->SetPlayerFunctions(nullptr);
    session_->SetBalloons(nullptr);
    session_->RemoveTrayIcon();
    if (session_->Window()) platform::DestroyWindow(session_->Window());
    platform::PumpMessages(); // the WM_QUIT that WM_DESTROY posted
    session_->End();
}

std::uint64_t Notifier::Now() const { return platform::GetTickCount64() - t0_; }

void Notifier::Advance(std::uint64_t ms) { platform::AdvanceVirtualClock(ms); }

// Moves forward only. At 5000, AdvanceTo(60000) advances by 55000, and AdvanceTo(3000) does
// nothing.
void Notifier::AdvanceTo(std::uint64_t t) {
    const std::uint64_t now = Now();
    if (t > now) Advance(t - now);
}

// The timeout is real time; waiting here does not move the virtual clock, so timers that are due
// later need Advance first. The condition is tested after pumping and before the deadline, so it
// is tested at least once even with a zero timeout. It runs on the calling thread between message
// rounds.
bool Notifier::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        platform::PumpMessages();
        if (done()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Notifier::PumpFor(std::chrono::milliseconds duration) {
    PumpUntil([] { return false; }, duration);
}

// Returns copies with the virtual time rebased to t0_, so they compare directly with the times
// given to AdvanceTo.
std::vector<Notifier::Handled> Notifier::HandledMessages(platform::UINT message) const {
    std::lock_guard<std::mutex> lock(g_record.lock);
    std::vector<Handled> out;
    for (const auto& h : g_record.handled)
        if (h.message == message) out.push_back(Handled{h.message, h.wParam, h.virtualMs - t0_, h.realMs});
    return out;
}

std::vector<Notifier::Handled> Notifier::HandledTimers(std::uintptr_t timerId) const {
    std::vector<Handled> out;
    // For WM_TIMER, wParam holds the timer id.
    for (const auto& h : HandledMessages(platform::WM_TIMER))
        if (h.wParam == timerId) out.push_back(h);
    return out;
}

double Notifier::LongestProbeWaitMs() const { return g_record.longestProbeWaitUs.load() / 1000.0; }

double Notifier::LongestHandlingMs() const {
    std::lock_guard<std::mutex> lock(g_record.lock);
    return g_record.longestHandling;
}

std::size_t Notifier::ProbesHandled() const { return g_record.probes.load(); }

// Clears only the two maxima; the handled list and the probe count go on growing, so compare those
// with an earlier reading. Pumping must come before the lock, because WrappedProc takes the same
// mutex on this thread.
void Notifier::ResetMeasures() {
    platform::PumpMessages(); // probes already waiting belong to the time before
    std::lock_guard<std::mutex> lock(g_record.lock);
    g_record.longestHandling = 0;
    g_record.longestProbeWaitUs = 0;
}

double Notifier::ShutDownAsTheProgramDoes() {
    const auto start = Clock::now();
    ShutDown();
    // Tells the destructor that the player is already uninitialized, leaving it only the Release.
    shutDown_ = true;
    return MsSince(start);
}

bool Notifier::HasClient() const { return HasPushChannel(); }
bool Notifier::Connected() const { return IsPushChannelConnected(); }

std::u16string Notifier::Tooltip() const {
    for (const auto& icon : platform::GetNotifyIcons())
        if (icon.hWnd == session_->Window()) return platform::NotifyIconTip(icon);
    return {};
}

// The result is the broker's answer to the request and does not say that the push was shown; wait
// for that with PumpUntil on the logs.
bool Notifier::Publish(const std::string& payload, int qos) {
    Json::Value r = qntest::Command("publish");
    r["client"] = clientId_;
    r["payload"] = payload;
    r["qos"] = qos;
    return broker_->Request(r)["ok"].asBool();
}

std::vector<Json::Value> Notifier::PlayerCalls(const std::string& name) const {
    std::vector<Json::Value> out;
    for (const auto& line : qntest::ReadLines(callLog_)) {
        Json::Value v = qntest::JsonParse(line);
        if (v.isObject() && v["call"].asString() == name) out.push_back(v);
    }
    return out;
}

// Reads the whole log again on each call, so a condition in PumpUntil sees lines the server
// process has added since. Lines that do not parse to an object are skipped.
std::vector<Json::Value> Notifier::NotificationCalls(const std::string& name) const {
    std::vector<Json::Value> out;
    for (const auto& line : qntest::ReadLines(notificationLog_)) {
        Json::Value v = qntest::JsonParse(line);
        if (v.isObject() && v["call"].asString() == name) out.push_back(v);
    }
    return out;
}

std::vector<std::string> Notifier::ShownTitles() const {
    std::vector<std::string> out;
    for (const auto& v : PlayerCalls("ShowNotification")) out.push_back(v["title"].asString());
    return out;
}

// Counts shows per id, so a repeat stays visible: "push 7" logged twice gives 7 -> 2. Titles
// without the "push " prefix are ignored.
std::map<std::uint64_t, int> Notifier::ShownIds() const {
    std::map<std::uint64_t, int> out;
    for (const auto& title : ShownTitles())
        if (title.rfind("push ", 0) == 0) ++out[std::strtoull(title.c_str() + 5, nullptr, 10)];
    return out;
}

// A multiset, so an id that the proxy lists twice appears twice and can be set against ShownIds.
std::multiset<std::uint64_t> Notifier::DeliveredIds() {
    std::multiset<std::uint64_t> out;
    Json::Value r = proxy_->Request(qntest::Command("published"));
    for (const auto& p : r["published"]) {
        const Json::Value payload = qntest::JsonParse(p["payload"].asString());
        if (payload.isObject() && payload["all_push"]["uniqMessageId"].isUInt64())
            out.insert(payload["all_push"]["uniqMessageId"].asUInt64());
    }
    return out;
}

int Notifier::ProxyAccepted() { return proxy_->Request(qntest::Command("status"))["counters"]["accepted"].asInt(); }

// Counts each listed connect of this client id, so a reconnect adds one while other clients add
// nothing.
int Notifier::BrokerConnects() {
    int n = 0;
    const Json::Value all = broker_->Connects();
    for (const auto& c : all)
        if (c["id"].asString() == clientId_) ++n;
    return n;
}

bool Notifier::WaitSubscribed() { return broker_->WaitClient(clientId_); }

} // namespace reltest
