// The socket calls under the peers' control connections: one implementation a platform (peers.cpp,
// tests/support/peers_win32.cpp); what the tests do with them is shared (peer_requests.cpp).
#pragma once

#include <json/json.h>

#include <chrono>
#include <optional>
#include <string>

namespace qntest::peerio {

// A TCP connection to 127.0.0.1:port (no delay); -1 when nobody answers.
int ConnectLoopback(int port);
bool SendAll(int fd, const std::string& text);
// One line without its end, read within the deadline; `buffered` keeps what came after it.
std::optional<std::string> ReadLineFrom(int fd, std::string& buffered, std::chrono::steady_clock::time_point deadline);
void CloseSocket(int fd);
// The first whole line of `buffered`, taken out of it without its end; none while no line has ended.
std::optional<std::string> TakeLine(std::string& buffered);
// {"ok":false,"error":why}
Json::Value Failure(const std::string& why);
// One request on the connection `fd` and its answer line, parsed (Failure(noAnswer) when none comes within
// the timeout); closes `fd`.
Json::Value RequestOnce(int fd, const Json::Value& request, std::chrono::milliseconds timeout,
                        const std::string& noAnswer = "no answer");

} // namespace qntest::peerio
