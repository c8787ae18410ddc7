// The control socket: a Unix stream socket (on Windows a loopback TCP port, whose number the file at the
// path holds) on which each line is one JSON command, answered with one JSON line; served by one thread of
// its own.
#pragma once

#include <json/json.h>

#include <functional>
#include <string>
#include <thread>

namespace devplayer {

// The serving thread's name (on Linux), by which a host's tests tell it from their own threads.
inline constexpr char kControlThreadName[] = "devplayer-ctl";

class ControlSocket {
public:
    // Answers one command line (never throws).
    using Handler = std::function<Json::Value(const std::string& line)>;

    ControlSocket() = default;
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;
    ~ControlSocket();

    // Binds `path` (replacing a socket that an ended run left there) and serves it on a thread of its own
    // until Stop; the thread keeps the handler, and what it holds, alive. False, with the reason in `error`,
    // when the path could not be bound; any later failure leaves it unserved and removed.
    bool Start(const std::string& path, Handler handler, std::string& error);
    // Ends the serving thread and waits for it: it closes every connection and removes the socket. The
    // host may end its process as soon as the last reference is released, and a thread still ending then
    // is cut off in the middle of the runtime's own bookkeeping, which can leave the process unable to end.
    void Stop();

private:
    // Joins the serving thread, unless this is that thread (its handler held the last reference).
    void Join();

    int wakeFd_ = -1;
    std::thread thread_;
};

} // namespace devplayer
