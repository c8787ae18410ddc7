#include "platform/termination.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace platform {

namespace {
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
            try {
                PostMessage(window, message, 0, 0);
            } catch (...) { // the waiter thread's top: it must go on waiting for the next signal
            }
        }
    }).detach();
}

} // namespace platform
