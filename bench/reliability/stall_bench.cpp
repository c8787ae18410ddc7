// How long a connection whose broker has gone silent (the network holds every byte, nothing is closed)
// stays up before the library gives it up, and that the timers then repair it: the reset 500 ms after the
// loss, the reconnect at the next check. Real time: the library's keep-alive is 60 s.
#include <chrono>
#include <cstdio>

#include "app/app_state.h"
#include "notifier_harness.h"

using namespace std::chrono_literals;

int main() {
    std::string error;
    auto n = reltest::Notifier::Start(reltest::NotifierOptions{}, &error);
    if (!n) {
        std::fprintf(stderr, "stall: %s\n", error.c_str());
        return 1;
    }
    n->AdvanceTo(reltest::Notifier::CheckAt(0));
    if (!n->Connected()) {
        std::fprintf(stderr, "stall: not connected\n");
        return 1;
    }
    n->ResetMeasures();
    const auto start = std::chrono::steady_clock::now();
    n->proxy().Ok(qntest::Command("stall"));
    const bool lost = n->PumpUntil([&] { return !n->HandledMessages(WM_ARM_CONNECTION_RESET).empty(); }, 400s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!lost) {
        std::printf("stall: the silent connection was still up after %.0f s\n", seconds);
        return 1;
    }
    const std::uint64_t armedAt = n->HandledMessages(WM_ARM_CONNECTION_RESET).back().virtualMs;
    n->AdvanceTo(armedAt + 500);
    const bool discarded = !n->HasClient();
    n->proxy().Ok(qntest::Command("resume"));
    n->AdvanceTo(reltest::Notifier::CheckAt(1));
    std::printf("stall: a silent broker was noticed after %.1f s (keep-alive 60 s); client discarded 500 ms later: %s; "
                "reconnected at the next check: %s\n",
                seconds, discarded ? "yes" : "no", n->Connected() ? "yes" : "no");
    std::printf("stall: longest wait of a message posted to the main window meanwhile %.0f ms\n",
                n->LongestProbeWaitMs());
    return discarded && n->Connected() ? 0 : 1;
}
