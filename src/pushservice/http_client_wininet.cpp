// CHttpClient on WinINet, for the Windows build (http_client.cpp is the libcurl transport of the others).
// Certificates are checked by WinINet against the system's stores; nothing here switches that off.
#include "pushservice/http_client.h"

// Before <windows.h>, whose macros (CreateWindow, ...) would rename the platform layer's declarations.
#include "platform/termination.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <wininet.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/text.h"
#include "pushservice/header_text.h"

static_assert((INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION |
               INTERNET_FLAG_NO_AUTO_REDIRECT) == 0x84600000u,
              "default request flags");
static_assert(INTERNET_FLAG_SECURE == 0x00800000u, "secure flag");
static_assert((HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE) == 0xA0000000u, "header flags");

// The WinINet handles, and what the watch of the exchange under way shares with the caller: a handle that
// the watch closes ends the blocking call on it.
struct CHttpClient::Transport {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    bool cut = false;
    HINTERNET internet = nullptr;
    HINTERNET connect = nullptr;
    HINTERNET request = nullptr;
    std::thread watch; // of the exchange under way, when one could be started

    // Keeps a new handle unless the watch has ended the exchange, in which case it is closed at once.
    bool Keep(HINTERNET* slot, HINTERNET handle) {
        std::lock_guard<std::mutex> guard(lock);
        if (cut) {
            if (handle) InternetCloseHandle(handle);
            return false;
        }
        *slot = handle;
        return handle != nullptr;
    }
};

namespace {

constexpr DWORD kTimeoutMs = 6000;
// One exchange, connection and headers included, never takes longer: a service that keeps sending a byte
// now and then stays within the other time-outs for as long as it likes.
constexpr std::chrono::milliseconds kExchangeLimit(30000);
// How often the watch looks for a termination request.
constexpr std::chrono::milliseconds kTerminationPoll(100);
constexpr DWORD kChunkBytes = 1024;
constexpr DWORD kDefaultFlags = 0x84600000u;

// Leading decimal digits, as atoi and _wtoi read them; 0 when there are none.
long long LeadingNumber(const char* text) {
    while (*text == ' ' || *text == '\t') ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    long long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        if (value > 0xFFFFFFFFll) break;
    }
    return negative ? -value : value;
}

// Watches one exchange from a thread of its own: past the overall limit, or on a termination request,
// it closes the exchange's handles, which ends the call blocked on them.
template <class Transport> void WatchExchange(Transport& t) {
    const unsigned terminations = platform::TerminationRequestCount();
    const auto deadline = std::chrono::steady_clock::now() + kExchangeLimit;
    std::unique_lock<std::mutex> guard(t.lock);
    while (!t.done) {
        if (std::chrono::steady_clock::now() >= deadline || platform::TerminationRequestCount() != terminations) {
            t.cut = true;
            for (HINTERNET* h : {&t.request, &t.connect, &t.internet}) {
                if (*h) InternetCloseHandle(*h);
                *h = nullptr;
            }
            return;
        }
        t.changed.wait_for(guard, kTerminationPoll);
    }
}

} // namespace

CHttpClient::CHttpClient(const char16_t* agent, std::string)
    : m_agent(agent ? agent : u""), m_transport(std::make_unique<Transport>()) {}

CHttpClient::~CHttpClient() {
    CloseHandles();
    FreeBuffers();
}

void CHttpClient::BeginExchange() {
    Transport& t = *m_transport;
    {
        std::lock_guard<std::mutex> guard(t.lock);
        t.done = false;
        t.cut = false;
    }
    try {
        t.watch = std::thread([&t] { WatchExchange(t); });
    } catch (const std::system_error&) { // no thread: the exchange keeps WinINet's own time-outs
    }
}

std::uint32_t CHttpClient::EndExchange(std::uint32_t result) {
    Transport& t = *m_transport;
    {
        std::lock_guard<std::mutex> guard(t.lock);
        t.done = true;
    }
    t.changed.notify_all();
    if (t.watch.joinable()) t.watch.join();
    // An exchange the watch ended never counts as done, whatever the last call made of it.
    if (t.cut && result == 0) result = HTTPC_E_READ;
    if (t.cut) FreeBuffers();
    return result;
}

void CHttpClient::CloseHandles() {
    std::lock_guard<std::mutex> guard(m_transport->lock);
    if (m_transport->request) {
        InternetCloseHandle(m_transport->request);
        m_transport->request = nullptr;
    }
    if (m_transport->connect) {
        InternetCloseHandle(m_transport->connect);
        m_transport->connect = nullptr;
    }
    if (m_transport->internet) {
        InternetCloseHandle(m_transport->internet);
        m_transport->internet = nullptr;
    }
}

std::uint32_t CHttpClient::Connect(bool secure, const std::string& host) {
    std::string server = host;
    INTERNET_PORT port = secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
    const std::size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
        server = host.substr(0, colon);
        port = static_cast<INTERNET_PORT>(LeadingNumber(host.c_str() + colon + 1));
    }
    const std::string agent = platform::ToAnsiCodePage(m_agent);
    // The agent becomes a header line of its own: refused like a bad line of the header text.
    if (!IsHeaderFieldText(agent)) return HTTPC_E_ADD_HEADERS;
    const HINTERNET internet = InternetOpenA(agent.c_str(), INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (!m_transport->Keep(&m_transport->internet, internet)) return HTTPC_E_INTERNET;
    DWORD timeout = kTimeoutMs;
    InternetSetOptionW(internet, INTERNET_OPTION_CONNECT_TIMEOUT, &timeout, sizeof timeout);
    InternetSetOptionW(internet, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout);
    InternetSetOptionW(internet, INTERNET_OPTION_SEND_TIMEOUT, &timeout, sizeof timeout);
    const HINTERNET connect = InternetConnectA(internet, server.c_str(), port, "", "", INTERNET_SERVICE_HTTP, 0, 0);
    if (!m_transport->Keep(&m_transport->connect, connect)) return HTTPC_E_CONNECT;
    return 0;
}

std::uint32_t CHttpClient::OpenAndSend(bool secure, const std::string& verb, const std::string& path,
                                       const std::string* headers, const std::string* body,
                                       std::uint32_t extraFlags) {
    DWORD flags = kDefaultFlags;
    flags |= extraFlags;
    if (secure) flags |= INTERNET_FLAG_SECURE;
    const char* acceptTypes[] = {"*/*", nullptr};
    HINTERNET connect;
    {
        std::lock_guard<std::mutex> guard(m_transport->lock);
        connect = m_transport->connect;
    }
    if (!connect) return HTTPC_E_SEND;
    const HINTERNET request =
        HttpOpenRequestA(connect, verb.c_str(), path.c_str(), "HTTP/1.1", nullptr, acceptTypes, flags, 0);
    if (!m_transport->Keep(&m_transport->request, request)) return HTTPC_E_OPEN_REQUEST;
    if (headers && !headers->empty()) {
        if (!HttpAddRequestHeadersA(request, headers->c_str(), static_cast<DWORD>(headers->size()),
                                    HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE))
            return HTTPC_E_ADD_HEADERS;
    }
    BOOL sent;
    if (body && !body->empty())
        sent = HttpSendRequestA(request, nullptr, 0, const_cast<char*>(body->data()),
                                static_cast<DWORD>(body->size()));
    else
        sent = HttpSendRequestA(request, nullptr, 0, nullptr, 0);
    return sent ? 0 : HTTPC_E_SEND;
}

std::uint32_t CHttpClient::ReadResponse() {
    FreeBuffers();
    HINTERNET request;
    {
        std::lock_guard<std::mutex> guard(m_transport->lock);
        request = m_transport->request;
    }
    if (!request) return HTTPC_E_READ;

    char text[1024] = {};
    DWORD size = sizeof text - 1;
    long long limit = m_defaultBodyLimit;
    if (HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH, text, &size, nullptr)) limit = LeadingNumber(text);
    // A length beyond what the client ever accepts is refused before any buffer is made.
    if (limit < 0 || limit > m_defaultBodyLimit) {
        m_errorDetail = HTTPC_DETAIL_BUFFER_OVERFLOW;
        return HTTPC_E_READ;
    }

    std::memset(text, 0, sizeof text);
    size = sizeof text - 1;
    if (HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE, text, &size, nullptr))
        m_statusCode = static_cast<std::int32_t>(LeadingNumber(text));
    else
        m_statusCode = 501;

    std::unique_ptr<char[]> bodyBuffer(new (std::nothrow) char[static_cast<std::size_t>(limit) + 1]());
    if (!bodyBuffer) {
        m_errorDetail = HTTPC_DETAIL_OUT_OF_MEMORY;
        return HTTPC_E_OUT_OF_MEMORY;
    }
    char chunk[kChunkBytes];
    unsigned long long total = 0;
    for (;;) {
        DWORD count = 0;
        if (!InternetReadFile(request, chunk, kChunkBytes, &count)) return HTTPC_E_READ;
        if (count == 0) break;
        total += count;
        // Past the limit nothing more is kept: reading ends here, however much the server still sends.
        if (total > static_cast<unsigned long long>(limit)) break;
        std::memcpy(bodyBuffer.get() + (total - count), chunk, count);
    }
    if (total > static_cast<unsigned long long>(limit)) {
        m_errorDetail = HTTPC_DETAIL_BUFFER_OVERFLOW;
        return HTTPC_E_READ;
    }
    m_body = std::move(bodyBuffer);
    m_bodyLength = static_cast<std::uint32_t>(total);

    std::unique_ptr<char[]> headerBuffer(new (std::nothrow) char[static_cast<std::size_t>(m_maxHeaderBytes) + 1]());
    if (!headerBuffer) {
        FreeBuffers();
        m_errorDetail = HTTPC_DETAIL_OUT_OF_MEMORY;
        return HTTPC_E_OUT_OF_MEMORY;
    }
    DWORD headerSize = static_cast<DWORD>(m_maxHeaderBytes - 1);
    if (!HttpQueryInfoA(request, HTTP_QUERY_RAW_HEADERS_CRLF, headerBuffer.get(), &headerSize, nullptr)) {
        FreeBuffers();
        return HTTPC_E_HEADERS;
    }
    m_headers = std::move(headerBuffer);
    m_headersLength = headerSize;
    return 0;
}
