/*
 * Supplies what the push channel benchmarks share: timing and percentiles, the program state set
 * up against a local broker, memory readings and push payloads. BrokerBench::Start points the
 * global g_app at the bench's own window, player and broker, so the bench must outlive whatever
 * uses that state. Benchmarks then publish payloads built here and call WaitShown, which watches
 * the player's running count.
 */
#include "bench_common.h"

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/app_state.h"
#include "device/device_id.h"

namespace bench {

std::uint64_t NowNs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Works on its own copy, since it sorts, and interpolates between neighbours: for 10, 20, 30, 40
// and q 0.5, pos is 1.5, giving 20 + 10 * 0.5 = 25. No samples give 0.
double Percentile(std::vector<double> samples, double q) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const double pos = q * static_cast<double>(samples.size() - 1);
    const std::size_t lo = static_cast<std::size_t>(std::floor(pos));
    // At q = 1 lo is already the last index, so hi is held there.
    const std::size_t hi = std::min(lo + 1, samples.size() - 1);
    return samples[lo] + (samples[hi] - samples[lo]) * (pos - static_cast<double>(lo));
}

// The count is cumulative since the player was made, so a caller sending batches passes the
// running total, not the batch size.
bool CountingPlayer::WaitShown(long count) const {
    for (int i = 0; i < 30000 && shown.load() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return shown.load() >= count;
}

// The reset comes first because the later steps fill g_app, and the port can be set only once the
// broker is running.
bool BrokerBench::Start() {
    ResetAppState();
    window.emplace();
    g_app.window = window->handle();
    g_app.notifySound = 0;
    g_app.playerInstance = &player;
    std::string error;
    broker = pushtest::TestBroker::Start(&error);
    if (!broker) {
        std::fprintf(stderr, "broker: %s\n", error.c_str());
        return false;
    }
    g_app.settings.mqttBrokerHost = "127.0.0.1";
    g_app.settings.mqttBrokerPort = broker->port();
    GetDeviceId(g_app.playerFunctions, true);
    return true;
}

long ResidentKb(bool peak) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const char* field = peak ? "VmHWM:" : "VmRSS:";
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) {
            // Both field names are six characters long; from "VmRSS:   5120 kB" the extraction
            // skips the blanks and yields 5120. If the field isn't found, the result is -1.
            std::istringstream s(line.substr(6));
            long kb = 0;
            s >> kb;
            return kb;
        }
    }
    return -1;
}

// The head ends inside the open "pad" string, and the tail closes that string, the all_push object
// and the root. Sizes count UTF-8 bytes, not characters.
std::string TypicalPayload(std::uint64_t messageId, std::size_t bytes, bool bounds) {
    std::string head = R"({"push_type":"all_push","hit_uri":"/v1/push/hit?pushId=8812345&deviceType=pc",)"
                       R"("imp_uri":"/v1/push/imp?pushId=8812345&deviceType=pc",)"
                       R"("cancel_Uri":"/v1/push/cancel?pushId=8812345","expireTimeMillis":5000,)"
                       R"("all_push":{"uniqMessageId":)" + std::to_string(messageId) +
                       R"(,"title":"오늘 밤 특별 생방송 안내","description":"지금 접속해서 새 방송을 확인하세요",)"
                       R"("imageUrl":"https://img.example/push/banner_8812345.png",)"
                       R"("link":"https://www.example/event/8812345",)" +
                       std::string(bounds ? R"("minQuorVersion":"1.0.0","minWinVersion":"1.0.0",)" : "") + R"("pad":")";
    std::string tail = "\"}}";
    std::string pad;
    // The test keeps the unsigned subtraction from wrapping; when head and tail alone reach
    // `bytes`, the payload goes unpadded and may be longer.
    if (head.size() + tail.size() < bytes) pad.assign(bytes - head.size() - tail.size(), 'x');
    return head + pad + tail;
}

// The title is inserted unescaped, so it must be valid inside a JSON string, and `bytes` must
// cover at least head and tail.
bool WritePaddedPushFile(const std::string& path, std::size_t bytes, const std::string& title) {
    const std::string head = R"({"push_type":"all_push","all_push":{"title":")" + title + R"("},"pad":")";
    const std::string tail = "\"}";
    std::ofstream out(path, std::ios::binary);
    out << head;
    const std::string chunk(64 * 1024, 'p');
    for (std::size_t left = bytes - head.size() - tail.size(); left > 0;) {
        // The last piece is cut to fit: 150000 bytes of padding go out as 65536, 65536 and 18928.
        const std::size_t n = std::min(left, chunk.size());
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    out << tail;
    // Flushing first brings errors from buffered writes into the result.
    return static_cast<bool>(out.flush());
}

std::optional<qntest::ChildProcess> StartPushFileSender(int brokerPort, const std::string& path) {
    return qntest::ChildProcess::Start({"node", qntest::SourceDir() + "/tools/devstack/send-push", "--port",
                                        std::to_string(brokerPort), "--raw", "--file", path});
}

} // namespace bench
