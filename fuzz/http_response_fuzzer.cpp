// HTTP responses as CHttpClient reads them: a server on loopback, in this process, answers each request
// with the input's bytes and closes; the client runs as the push-client protocol runs it (libcurl below,
// our header, length and body handling above).
//
// The first input byte picks the request: GET, HEAD, POST with a body, PUT without one. The rest is the
// response, sent in one piece, then the server's side of the connection is shut.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <strings.h>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz_check.h"
#include "pushservice/http_client.h"

namespace {

class LoopbackServer {
public:
    bool Start() {
        listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listenFd_ < 0) return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 16) != 0 ||
            getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return false;
        port_ = ntohs(addr.sin_port);
        std::thread([this] { Serve(); }).detach(); // lives as long as the fuzzing process
        return true;
    }
    std::uint16_t port() const { return port_; }

    void SetResponse(std::string response) {
        std::lock_guard<std::mutex> lock(mutex_);
        response_ = std::move(response);
    }

private:
    // Reads the request head and its Content-Length body, so that closing never resets a connection
    // with unread bytes (the client would lose the response). Bounded by time: a stuck client is dropped.
    static void ReadRequest(int fd) {
        std::string in;
        std::size_t need = std::string::npos;
        char buf[4096];
        while (need == std::string::npos || in.size() < need) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) return;
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, static_cast<std::size_t>(n));
            const std::size_t end = in.find("\r\n\r\n");
            if (need == std::string::npos && end != std::string::npos) {
                std::size_t length = 0;
                std::string head = in.substr(0, end);
                std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
                const std::size_t at = head.find("\r\ncontent-length:");
                if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
                need = end + 4 + length;
            }
        }
    }

    void Serve() {
        for (;;) {
            const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ReadRequest(fd);
            std::string response;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                response = response_;
            }
            std::size_t sent = 0;
            while (sent < response.size()) {
                const ssize_t n = send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break; // the client stopped reading (a header block too large, say)
                sent += static_cast<std::size_t>(n);
            }
            shutdown(fd, SHUT_WR);
            // Until the client closes its side: then nothing of ours is left unread on either side.
            char buf[4096];
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 5000) <= 0 || recv(fd, buf, sizeof buf, 0) <= 0) break;
            }
            close(fd);
        }
    }

    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::string response_;
};

LoopbackServer* g_server = nullptr;
std::u16string g_host;

bool EndsWith(const char* text, std::size_t length, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return length >= n && std::memcmp(text + length - n, suffix, n) == 0;
}

bool ContainsNoCase(const char* text, std::size_t length, const char* needle) {
    const std::size_t n = std::strlen(needle);
    for (std::size_t i = 0; i + n <= length; ++i) {
        std::size_t k = 0;
        while (k < n && std::tolower(static_cast<unsigned char>(text[i + k])) == needle[k]) ++k;
        if (k == n) return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_server = new LoopbackServer;
    if (!g_server->Start()) {
        std::fprintf(stderr, "no loopback server\n");
        std::abort();
    }
    const std::string host = "127.0.0.1:" + std::to_string(g_server->port());
    g_host.assign(host.begin(), host.end());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string response(reinterpret_cast<const char*>(data) + 1, size - 1);
    g_server->SetResponse(response);

    static const char16_t* const kVerbs[] = {u"GET", u"HEAD", u"POST", u"PUT"};
    const int request = data[0] & 3;
    const char16_t* body = request == 2 ? u"{\n\"pushToken\": \"x\"\n}\n" : u"";
    const char16_t* headers = request == 2 ? u"Content-Type: application/json\r\n" : u"";

    CHttpClient client(u"QuorPlayer64/1.0");
    const std::uint32_t result = client.Request(false, kVerbs[request], g_host.c_str(), u"api/v1/app/pushclients",
                                                headers, body, 0);
    // The request itself is always well formed; only the answer can fail it, in one of these ways.
    QN_FUZZ_CHECK(result == 0 || result == HTTPC_E_SEND || result == HTTPC_E_READ || result == HTTPC_E_HEADERS);
    QN_FUZZ_CHECK(client.StatusCode() >= 0 && client.StatusCode() <= 999);
    if (result != 0) {
        QN_FUZZ_CHECK(client.Headers() == nullptr && client.Body() == nullptr);
        return 0;
    }
    // A complete header block within the limit, with its terminator, and the body with one after it.
    QN_FUZZ_CHECK(client.Headers() != nullptr);
    QN_FUZZ_CHECK(client.HeadersLength() <= 10240 - 2);
    QN_FUZZ_CHECK(client.Headers()[client.HeadersLength()] == '\0');
    // The block starts with the status line (libcurl takes the protocol name in any case).
    QN_FUZZ_CHECK(strncasecmp(client.Headers(), "HTTP/", 5) == 0);
    QN_FUZZ_CHECK(EndsWith(client.Headers(), client.HeadersLength(), "\r\n\r\n"));
    QN_FUZZ_CHECK(client.Body() != nullptr);
    QN_FUZZ_CHECK(client.BodyLength() <= 0x100000);
    QN_FUZZ_CHECK(client.Body()[client.BodyLength()] == '\0');
    if (request == 1) QN_FUZZ_CHECK(client.BodyLength() == 0); // a HEAD answer has no body
    // Without a transfer coding the body is bytes the server sent, as they were sent.
    if (!ContainsNoCase(client.Headers(), client.HeadersLength(), "transfer-encoding") && client.BodyLength() > 0)
        QN_FUZZ_CHECK(response.find(std::string(client.Body(), client.BodyLength())) != std::string::npos);
    return 0;
}
