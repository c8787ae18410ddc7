/*
 * Builds the peers the push tests run against: a window that records what reaches its procedure, a
 * loaded player module with its client, a recorder for the alarm sound, and payloads of a chosen
 * size. The window's procedure files messages in a locked global map keyed by handle, and the
 * pumping calls let them arrive while the query reads them back. The player wrapper owns a module
 * reference and a client, which move together and are given up in one place.
 */
#include "push_peers.h"

#include <cstdio>
#include <random>
#include <thread>
#include <utility>

#include "platform/text.h"

namespace pushtest {

using namespace std::chrono_literals;

Json::Value ParseJson(const std::string& text) { return qntest::JsonParse(text); }

std::string Compact(const Json::Value& value) { return qntest::JsonLine(value); }

std::string Utf8(const std::u16string& text) { return platform::Utf16ToUtf8(text); }

std::string AllPushOfSize(std::size_t bytes, const std::string& title, std::uint64_t messageId) {
    const std::string head = R"({"push_type":"all_push","all_push":{"title":)" + Compact(Json::Value(title)) +
                             R"(,"uniqMessageId":)" + std::to_string(messageId) + R"(},"pad":")";
    const std::string tail = "\"}";
    // Compared before subtracting, since the unsigned difference would wrap. With a head of 80
    // bytes and a tail of 2, asking for 100 gives 18 letters; asking for 50 gives none, and the
    // result is 82 bytes long.
    const std::size_t fill = bytes > head.size() + tail.size() ? bytes - head.size() - tail.size() : 0;
    return head + std::string(fill, 'p') + tail;
}

#ifndef _WIN32
AlarmSoundRecorder::AlarmSoundRecorder() : log_(bin_ / "paplay.log") {
    WriteRecordingProgram(bin_ / "paplay", log_);
    path_.emplace("PATH", PathWith(bin_.path()));
    soundPath_ = bin_ / "Alarm.wav";
    // Not a decodable WAV, so the sound library refuses it and the program on PATH is what plays.
    ready_ = qntest::WriteFile(soundPath_, "RIFF....WAVE");
}
#endif

// ---- RecordingWindow -----------------------------------------------------------------------------------

namespace {
std::mutex g_windowsLock;
// Global because the static Proc gets only a window handle, not the object.
std::map<platform::HWND, std::vector<RecordingWindow::Message>> g_recorded;
} // namespace

RecordingWindow::RecordingWindow() {
    handle_ = platform::CreateWindowWithProc(&RecordingWindow::Proc);
    std::lock_guard<std::mutex> lock(g_windowsLock);
    // Creates the entry that Proc looks for; messages handled while the window was being created
    // are not recorded.
    g_recorded[handle_];
}

RecordingWindow::~RecordingWindow() {
    // Destroyed before the lock is taken: Proc takes the same non-recursive mutex, so a message
    // handled during destruction would deadlock.
    if (handle_) platform::DestroyWindow(handle_);
    std::lock_guard<std::mutex> lock(g_windowsLock);
    g_recorded.erase(handle_);
}

platform::LRESULT RecordingWindow::Proc(platform::HWND hwnd, platform::UINT message, platform::WPARAM wParam,
                                        platform::LPARAM lParam) {
    {
        std::lock_guard<std::mutex> lock(g_windowsLock);
        auto it = g_recorded.find(hwnd);
        if (it != g_recorded.end()) it->second.push_back(Message{message, wParam, lParam});
    }
    // Called with the lock released, so that default handling may re-enter Proc.
    return platform::DefWindowProc(hwnd, message, wParam, lParam);
}

// Returns copies and clears nothing, so PumpUntil counts earlier messages too: if one has already
// come, a count of 2 waits for one more.
std::vector<RecordingWindow::Message> RecordingWindow::Messages(platform::UINT message) {
    std::lock_guard<std::mutex> lock(g_windowsLock);
    std::vector<Message> out;
    for (const auto& m : g_recorded[handle_])
        if (m.message == message) out.push_back(m);
    return out;
}

bool RecordingWindow::PumpUntil(platform::UINT message, std::size_t count, std::chrono::milliseconds timeout) {
    return qntest::WaitUntil(
        [&] {
            platform::PumpMessages();
            return Messages(message).size() >= count;
        },
        timeout, 2ms);
}

void RecordingWindow::PumpFor(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        platform::PumpMessages();
        std::this_thread::sleep_for(2ms);
    }
}

// ---- DevPlayer -----------------------------------------------------------------------------------------

std::optional<DevPlayer> DevPlayer::Load(const qntest::TempDir& dir, platform::HWND owner, Json::Value config,
                                         std::string* error) {
    auto loaded = qntest::LoadDevPlayer(dir, std::move(config), error);
    if (!loaded) return std::nullopt;
    DevPlayer p;
    // These members are copied out before `loaded` is moved from below.
    p.functions = loaded->functions;
    p.logPath = loaded->logPath;
    p.controlPath = loaded->controlPath;
    p.loaded = std::move(*loaded);
    p.functions->SetProductName(0, u"QuorPlayer64");
    p.client = p.functions->CreateClient(owner, 0, 5107, 0);
    p.instance = p.functions->GetInstance(p.client);
    return p;
}

// The default member initializers leave `functions` null, so the Drop inside the assignment does
// nothing here.
DevPlayer::DevPlayer(DevPlayer&& other) noexcept { *this = std::move(other); }

DevPlayer& DevPlayer::operator=(DevPlayer&& other) noexcept {
    if (this != &other) {
        Drop();
        // Nulling the source's pointer makes its own Drop return at once, so client and reference
        // are given up only once.
        functions = std::exchange(other.functions, nullptr);
        client = std::exchange(other.client, 0);
        instance = std::exchange(other.instance, nullptr);
        logPath = std::move(other.logPath);
        controlPath = std::move(other.controlPath);
        loaded = std::move(other.loaded);
    }
    return *this;
}

DevPlayer::~DevPlayer() { Drop(); }

// A non-null `functions` marks ownership. The client goes first, while the reference is still
// held, and `loaded` outlives both calls.
void DevPlayer::Drop() {
    if (!functions) return;
    if (client) functions->DestroyClient(client);
    functions->Release();
    functions = nullptr;
    client = 0;
    instance = nullptr;
}

std::vector<Json::Value> DevPlayer::Shown() const { return loaded.Calls("ShowNotification"); }

Json::Value DevPlayer::Control(const Json::Value& request) const { return loaded.Control(request); }

} // namespace pushtest
