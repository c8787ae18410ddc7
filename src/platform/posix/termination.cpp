#include "platform/termination.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

namespace platform {

namespace {
std::atomic<unsigned> g_requests{0};

sigset_t TerminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP); // the terminal or the session that started the program has gone
    return set;
}
} // namespace

void HoldTerminationSignals() {
    sigset_t set = TerminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void PostOnTerminationSignal(HWND window, UINT message) {
    // A thread that takes the held signals synchronously: no work in a signal handler at all.
    std::thread([window, message] {
        sigset_t set = TerminationSignals();
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) return;
            g_requests.fetch_add(1);
            try {
                PostMessage(window, message, 0, 0);
            } catch (...) { // the waiter thread's top: it must go on waiting for the next signal
            }
        }
    }).detach();
}

unsigned TerminationRequestCount() { return g_requests.load(); }

} // namespace platform
