// One registration pass (GET of the account name, PUT of the push-client record) against the local push
// service over TLS, as the notifier makes it, beside the curl command-line tool making the same two
// requests on fresh connections in the same run.
//   registration_bench [passes, default 200]
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pushservice/push_client.h"
#include "support/peers.h"
#include "support/test_support.h"

using namespace qntest;
using Clock = std::chrono::steady_clock;

namespace {

// Times the same GET and PUT made two ways against one local peer: by the client inside this
// process and by a curl child process. The peer, the player module and one untimed registration
// must be in place before the loop starts. Each pass then times the client first and curl second,
// and adds its milliseconds to three parallel lists, which are reduced to percentiles and ratios
// at the end. A failure in setup or in a pass ends the run with exit code 1 before the figures are
// printed.
const char kDevice[] = "v1_00112233445566778899AABBCCDDEEFF_x64";
const char kAgent[] = "QuorPlayer64/1.0 (development player)";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes its own copy, because sorting must not disturb the caller's pass order.
double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // Nearest rank, rounded by adding 0.5 before the cut to an integer. With 200 samples, p 0.5
    // gives 99.5 + 0.5 = index 100, and p 0.1 gives 19.9 + 0.5, cut to index 20.
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
    return v[i];
}

// Returns null when the file write, the load or the entry point fails. The config file and both
// variables are set before dlopen, so code that runs on loading can already see them. The module
// handle is not closed, which keeps the code behind the returned interface mapped.
IPlayerFunctions* LoadPlayer(const TempDir& dir) {
    const std::string config = std::string("{\"deviceId10\": \"") + kDevice + "\", \"userAgent\": \"" + kAgent + "\"}";
    if (!WriteFile(dir / "player.json", config)) return nullptr;
    setenv("QN_DEVPLAYER_CONFIG", (dir / "player.json").c_str(), 1);
    setenv("QN_DEVPLAYER_LOG", (dir / "player.calls.jsonl").c_str(), 1);
    void* module = dlopen((DevPlayerDir() + "/QuorPlayer64.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) return nullptr;
    auto entry = reinterpret_cast<GetPlayerFunctionsFn>(dlsym(module, "GetPlayerFunctions"));
    IPlayerFunctions* functions = nullptr;
    if (entry) entry(PLAYER_INTERFACE_CODE, &functions);
    return functions;
}

void Report(const char* what, const std::vector<double>& v) {
    std::printf("  %-44s median %7.2f ms   p10 %7.2f   p90 %7.2f\n", what, Percentile(v, 0.5), Percentile(v, 0.1),
                Percentile(v, 0.9));
}

} // namespace

int main(int argc, char** argv) {
    // Text that is not a number reads as 0 and is raised to 1, so at least one pass is recorded.
    const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    TempDir dir;
    auto peer = PushServicePeer::Start();
    if (!peer) {
        std::fprintf(stderr, "the local push service did not start\n");
        return 1;
    }
    const PushServiceSettings settings{peer->host(), peer->caFile()};
    // sizeof counts the terminating NUL, so one is taken off: 40 bytes give 39 units. Widening
    // char by char is enough because the id is ASCII.
    const std::u16string deviceId(kDevice, kDevice + sizeof kDevice - 1);
    IPlayerFunctions* player = LoadPlayer(dir);
    if (!player) {
        std::fprintf(stderr, "the development player module did not load\n");
        return 1;
    }
    // The record exists from here on: each pass is exactly one GET and one PUT.
    if (const auto failure = PushServiceClient(settings, player, deviceId, kPlatformText).Update()) {
        std::fprintf(stderr, "registration against the local service failed: %s\n",
                     PushServiceErrorText(*failure).c_str());
        return 1;
    }

    const std::string base = "https://" + peer->host() + "/api/v1/app/";
    const std::string putBody = std::string("{\n\"pushToken\": \"") + kDevice +
                                "\",\n\"canTakeEventPush\": true,\n\"canTakeBroadcastingPush\": true\n}\n";
    // --no-sessionid and "Connection: close": the second request gets a fresh connection and handshake, as
    // the notifier's does.
    const std::vector<std::string> curlArgv = {
        "curl", "-sS", "--no-sessionid", "--cacert", peer->caFile(), "-A", kAgent,
        "-H", "Authorization: Bearer dev-token", "-H", "Connection: close",
        "-o", "/dev/null", "-w", "%{time_total}\n", base + "my?fields=-*,name", "--next",
        "-sS", "--no-sessionid", "--cacert", peer->caFile(), "-A", kAgent,
        "-H", "Authorization: Bearer dev-token", "-H", "Content-Type: application/json", "-H", "Expect:",
        "-X", "PUT", "--data-binary", putBody, "-o", "/dev/null", "-w", "%{time_total}\n",
        base + "pushclients/" + kDevice + "@windows"};

    std::vector<double> ours, curlWall, curlTransfers;
    // These extra passes run and are checked like the others but are not recorded, which keeps
    // first-use costs out of the figures.
    const int warmup = 5;
    for (int i = 0; i < passes + warmup; ++i) {
        PushServiceClient client(settings, player, deviceId, kPlatformText); // no name known yet
        const auto t0 = Clock::now();
        client.FetchUserName();
        // Update gives a value only on failure, so an empty result means registered.
        const bool registered = !client.Update();
        const auto t1 = Clock::now();
        if (!registered || client.State().userName.empty()) {
            std::fprintf(stderr, "pass %d failed\n", i);
            return 1;
        }

        // Taken before the process is started, and c1 after its exit, so the wall figure includes
        // process start and teardown.
        const auto c0 = Clock::now();
        auto curl = ChildProcess::Start(curlArgv);
        if (!curl) {
            std::fprintf(stderr, "curl did not start\n");
            return 1;
        }
        double transfer = 0;
        int lines = 0;
        // Each finished transfer prints its time in seconds: 0.004 and 0.005 add up to 9 ms.
        while (auto line = curl->ReadLine(30s)) {
            transfer += std::atof(line->c_str()) * 1000.0;
            ++lines;
        }
        const auto status = curl->Wait(30s);
        const auto c1 = Clock::now();
        // Two lines are required, so a run that reported only one transfer cannot pass as a fast
        // one.
        if (!status || *status != 0 || lines != 2) {
            std::fprintf(stderr, "curl pass %d failed\n", i);
            return 1;
        }
        if (i < warmup) continue;
        ours.push_back(Ms(t1 - t0));
        curlWall.push_back(Ms(c1 - c0));
        curlTransfers.push_back(transfer);
    }

    std::printf("registration pass (GET + PUT over TLS, fresh connection each), %d passes, local push service\n",
                passes);
    Report("notifier (FetchUserName + UpdatePushClient)", ours);
    Report("curl tool, whole process", curlWall);
    Report("curl tool, its own time_total of both", curlTransfers);
    // Below 1 the notifier is quicker: 6 ms against 12 ms prints 0.50.
    std::printf("  ratio notifier / curl process          %.2f\n", Percentile(ours, 0.5) / Percentile(curlWall, 0.5));
    std::printf("  ratio notifier / curl transfers        %.2f\n",
                Percentile(ours, 0.5) / Percentile(curlTransfers, 0.5));
    // Released last, since every client built above was handed this pointer.
    player->Release();
    return 0;
}
