#include "pushservice/http_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/termination.h"
#include "platform/text.h"
#include "pushservice/header_text.h"

namespace {

constexpr long kConnectTimeoutMs = 6000;
constexpr long kInactivitySeconds = 6;
constexpr std::chrono::milliseconds kInactivityLimit(kInactivitySeconds * 1000);
constexpr std::size_t kReadStep = 1024;
// One exchange, connection and headers included, never takes longer: a service that keeps sending a byte
// now and then stays within the inactivity limits for as long as it likes.
constexpr long kExchangeLimitMs = 30000;
// How long the transfer loop waits on the sockets before it looks for a termination request again.
constexpr int kTerminationPollMs = 100;

void GlobalInitOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsTokenChar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool IsToken(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

std::string_view TrimSpace(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The request target as it goes on the wire: bytes that may not stand in a request line (controls, space,
// DEL, 8-bit bytes, '#') are percent-encoded, so no text can split the request or end it early.
std::string RequestTarget(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    if (path.empty() || path.front() != '/') out.push_back('/');
    for (unsigned char c : path) {
        if (c > 0x20 && c < 0x7F && c != '#') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Extra CAs for the TLS peer check, added to the store that libcurl has filled from the system.
CURLcode AddCaFile(CURL*, void* sslContext, void* userData) {
    try {
        const auto* file = static_cast<const std::string*>(userData);
        X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
        if (store && file && !file->empty()) X509_STORE_load_file(store, file->c_str());
        // A missing or unreadable file leaves the system store alone in charge.
        ERR_clear_error();
        return CURLE_OK;
    } catch (...) { // libcurl's callback: nothing may escape into the library
        return CURLE_SSL_CERTPROBLEM;
    }
}

// One request's state inside libcurl's callbacks.
struct Transfer {
    std::size_t maxHeaderText = 0; // longest header block that fits, NUL not counted
    std::int64_t defaultBodyLimit = 0;

    std::string block;             // header block of the response being received, lines ending in CR LF
    int status = 0;                // from that block's status line; 0 when it has none
    bool headersComplete = false;  // the final (non-1xx) block is in
    bool headerOverflow = false;

    bool contentLengthRefused = false;
    bool outOfMemory = false;
    bool strayBody = false;        // body bytes before a complete header block
    bool bodyless = false;         // the request was HEAD
    bool frameByLength = false;    // we end the body after Content-Length bytes
    bool endedByLength = false;
    bool overLimit = false;        // the body passed its limit; the transfer was stopped there
    std::int64_t limit = 0;
    std::int64_t total = 0;
    std::unique_ptr<char[]> body;

    // Time of the last byte that moved either way. libcurl's own low-speed check averages over a window
    // and can take twice the limit to notice a connection that went silent after a burst.
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
    curl_off_t lastDown = 0, lastUp = 0;
    bool inactive = false;

    void Touch() { lastActivity = std::chrono::steady_clock::now(); }

    bool OnProgress(curl_off_t down, curl_off_t up) {
        if (down != lastDown || up != lastUp) {
            lastDown = down;
            lastUp = up;
            Touch();
        } else if (std::chrono::steady_clock::now() - lastActivity >= kInactivityLimit) {
            inactive = true;
            return false;
        }
        return true;
    }

    std::string bodyText;          // request body, alive while libcurl sends it
    int curlResult = CURLE_OK;

    // A parsed Content-Length line read like atoi: nullopt when there is none.
    struct Length {
        std::int64_t value = 0;
        bool wellFormed = false;   // nothing but digits
    };

    std::optional<Length> ContentLength(bool* hasTransferCoding) const {
        std::optional<Length> found;
        *hasTransferCoding = false;
        std::size_t pos = block.find("\r\n");
        while (pos != std::string::npos && pos + 2 < block.size()) {
            const std::size_t start = pos + 2;
            const std::size_t end = block.find("\r\n", start);
            if (end == std::string::npos) break;
            std::string_view line(block.data() + start, end - start);
            const std::size_t colon = line.find(':');
            if (colon != std::string_view::npos) {
                const std::string_view name = TrimSpace(line.substr(0, colon));
                const std::string_view value = TrimSpace(line.substr(colon + 1));
                if (EqualsNoCase(name, "Transfer-Encoding")) *hasTransferCoding = true;
                if (!found && EqualsNoCase(name, "Content-Length")) found = ParseLength(value);
            }
            pos = end;
        }
        return found;
    }

    static Length ParseLength(std::string_view text) {
        Length out;
        std::size_t i = 0;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        const std::size_t digitsStart = i;
        std::int64_t v = 0;
        constexpr std::int64_t kCap = std::numeric_limits<std::int64_t>::max() / 10 - 10;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            if (v < kCap) v = v * 10 + (text[i] - '0');
        }
        out.value = negative ? -v : v;
        out.wellFormed = !negative && i > digitsStart && i == text.size() && text[0] != '+';
        return out;
    }

    // Returns false to stop the transfer.
    bool OnHeaderLine(std::string_view line) {
        Touch();
        if (headersComplete) return true; // trailer fields of a chunked body: not part of the block
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.size() >= 5 && line.substr(0, 5) == "HTTP/" && (block.empty() || status == 0)) {
            block.clear();
            status = 0;
            const std::size_t sp = line.find(' ');
            if (sp != std::string_view::npos) {
                int code = 0, digits = 0;
                for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 3; ++i, ++digits)
                    code = code * 10 + (line[i] - '0');
                if (digits == 3) status = code;
            }
        }
        if (line.empty()) {
            if (status >= 100 && status < 200 && status != 101) { // an interim answer: the real one follows
                block.clear();
                status = 0;
                return true;
            }
            block.append("\r\n");
            if (block.size() > maxHeaderText) {
                headerOverflow = true;
                return false;
            }
            headersComplete = true;
            return StartBody();
        }
        if (block.size() + line.size() + 2 > maxHeaderText) {
            headerOverflow = true;
            return false;
        }
        block.append(line);
        block.append("\r\n");
        return true;
    }

    bool StartBody() {
        bool transferCoding = false;
        const std::optional<Length> length = ContentLength(&transferCoding);
        if (length) {
            if (length->value < 0 || length->value > defaultBodyLimit) {
                contentLengthRefused = true;
                return false;
            }
            limit = length->value;
            // The length frames the body unless a transfer coding does, or the answer has no body at all.
            frameByLength = length->wellFormed && !transferCoding && !bodyless && status != 204 && status != 304;
        } else {
            limit = defaultBodyLimit;
        }
        body.reset(new (std::nothrow) char[static_cast<std::size_t>(limit) + 1]());
        if (!body) {
            outOfMemory = true;
            return false;
        }
        if (frameByLength && limit == 0) {
            endedByLength = true;
            return false;
        }
        return true;
    }

    bool OnBody(const char* data, std::size_t size) {
        Touch();
        if (!headersComplete || !body) {
            strayBody = true;
            return false;
        }
        for (std::size_t off = 0; off < size; off += kReadStep) {
            const std::size_t count = std::min(kReadStep, size - off);
            total += static_cast<std::int64_t>(count);
            if (total <= limit) std::memcpy(body.get() + (total - static_cast<std::int64_t>(count)), data + off, count);
        }
        if (frameByLength && total == limit) {
            endedByLength = true;
            return false;
        }
        // Past the limit nothing more is kept: the transfer ends here, however much the server still sends.
        if (total > limit) {
            overLimit = true;
            return false;
        }
        return true;
    }
};

size_t HeaderCallback(char* data, size_t size, size_t count, void* user) {
    const size_t n = size * count;
    try {
        return static_cast<Transfer*>(user)->OnHeaderLine(std::string_view(data, n)) ? n : 0;
    } catch (...) { // libcurl's callback: nothing may escape into the library
        return 0;
    }
}

size_t WriteCallback(char* data, size_t size, size_t count, void* user) {
    const size_t n = size * count;
    if (n == 0) return 0;
    try {
        return static_cast<Transfer*>(user)->OnBody(data, n) ? n : 0;
    } catch (...) { // libcurl's callback: nothing may escape into the library
        return 0;
    }
}

int ProgressCallback(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    try {
        return static_cast<Transfer*>(user)->OnProgress(down, up) ? 0 : 1;
    } catch (...) { // libcurl's callback: nothing may escape into the library
        return 1;
    }
}

// curl_easy_perform, but given up (CURLE_ABORTED_BY_CALLBACK) as soon as a termination request comes,
// rather than when the exchange ends or its limits run out: the program is meant to end at once.
CURLcode Perform(CURL* easy) {
    const unsigned terminations = platform::TerminationRequestCount();
    CURLM* multi = curl_multi_init();
    if (!multi) return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        curl_multi_cleanup(multi);
        return CURLE_OUT_OF_MEMORY;
    }
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left))
                if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
            break;
        }
        if (platform::TerminationRequestCount() != terminations) break;
        if (curl_multi_poll(multi, nullptr, 0, kTerminationPollMs, nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    curl_multi_remove_handle(multi, easy);
    curl_multi_cleanup(multi);
    return result;
}

} // namespace

// libcurl's handles, the caller's extra CA file, and the request under way.
struct CHttpClient::Transport {
    std::string caFile;
    CURL* easy = nullptr; // agent, time-outs, TLS settings
    CURLU* url = nullptr; // the server's address
    curl_slist* headerList = nullptr;
    std::unique_ptr<Transfer> transfer;
};

CHttpClient::CHttpClient(const char16_t* agent, std::string caFile)
    : m_agent(agent ? agent : u""), m_transport(std::make_unique<Transport>()) {
    m_transport->caFile = std::move(caFile);
}

// Here, where the transport's handles are a complete type.
CHttpClient::~CHttpClient() {
    CloseHandles();
    FreeBuffers();
}

void CHttpClient::CloseHandles() {
    Transport& x = *m_transport;
    if (x.easy) {
        // The easy handle goes last; it must not keep pointers to what is freed before it.
        curl_easy_setopt(x.easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        curl_easy_setopt(x.easy, CURLOPT_CURLU, static_cast<CURLU*>(nullptr));
    }
    if (x.headerList) {
        curl_slist_free_all(x.headerList);
        x.headerList = nullptr;
    }
    if (x.url) {
        curl_url_cleanup(x.url);
        x.url = nullptr;
    }
    if (x.easy) {
        curl_easy_cleanup(x.easy);
        x.easy = nullptr;
    }
    x.transfer.reset();
}

void CHttpClient::BeginExchange() {}

std::uint32_t CHttpClient::EndExchange(std::uint32_t result) { return result; }

std::uint32_t CHttpClient::Connect(bool secure, const std::string& host) {
    // The port follows the last colon, read like _wtoi: its leading digits, 0 when there are none; 0
    // means the scheme's own port.
    std::string server = host;
    long port = 0;
    const std::size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
        server = host.substr(0, colon);
        for (std::size_t i = colon + 1; i < host.size() && host[i] >= '0' && host[i] <= '9'; ++i) {
            port = port * 10 + (host[i] - '0');
            if (port > 65535) return HTTPC_E_CONNECT;
        }
    }
    if (port == 0) port = secure ? 443 : 80;

    GlobalInitOnce();
    CURL* easy = curl_easy_init();
    if (!easy) return HTTPC_E_INTERNET;
    m_transport->easy = easy;
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kInactivitySeconds);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, kExchangeLimitMs);
    if (!m_agent.empty()) {
        const std::string agent = platform::ToAnsiCodePage(m_agent);
        // The agent becomes a header line of its own: refused like a bad line of the header text.
        if (!IsHeaderFieldText(agent)) return HTTPC_E_ADD_HEADERS;
        curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str()); // libcurl copies strings
    }

    if (server.empty()) return HTTPC_E_CONNECT;
    CURLU* url = curl_url();
    if (!url) return HTTPC_E_CONNECT;
    m_transport->url = url;
    const std::string portText = std::to_string(port);
    if (curl_url_set(url, CURLUPART_SCHEME, secure ? "https" : "http", 0) != CURLUE_OK ||
        curl_url_set(url, CURLUPART_HOST, server.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url, CURLUPART_PORT, portText.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url, CURLUPART_PATH, "/", 0) != CURLUE_OK)
        return HTTPC_E_CONNECT;
    return 0;
}

std::uint32_t CHttpClient::OpenAndSend(bool secure, const std::string& verb, const std::string& path,
                                       const std::string* headers, const std::string* body,
                                       std::uint32_t extraFlags) {
    CURL* easy = m_transport->easy;
    // Of the extra flags only the secure one means anything here: no cache and no redirects are how
    // every request goes anyway.
    if ((extraFlags & INTERNET_FLAG_SECURE) && !secure &&
        curl_url_set(m_transport->url, CURLUPART_SCHEME, "https", 0) != CURLUE_OK)
        return HTTPC_E_OPEN_REQUEST;

    const std::string method = verb.empty() ? std::string("GET") : verb;
    if (!IsToken(method)) return HTTPC_E_OPEN_REQUEST;

    m_transport->transfer = std::make_unique<Transfer>();
    Transfer& t = *m_transport->transfer;
    t.maxHeaderText = m_maxHeaderBytes > 1 ? static_cast<std::size_t>(m_maxHeaderBytes) - 2 : 0;
    t.defaultBodyLimit = m_defaultBodyLimit > 0 ? m_defaultBodyLimit : 0;
    t.bodyless = method == "HEAD";
    const std::string target = RequestTarget(path);

    bool ok = curl_easy_setopt(easy, CURLOPT_CURLU, m_transport->url) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_REQUEST_TARGET, target.c_str()) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_IGNORE_CONTENT_LENGTH, 1L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HeaderCallback) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteCallback) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &ProgressCallback) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    // The system store: libcurl's CA directory when there is one (certificates looked up by hash as a
    // handshake needs them) rather than its bundle file, which it would parse whole for every request.
    char* caPath = nullptr;
    std::error_code noThrow;
    if (ok && curl_easy_getinfo(easy, CURLINFO_CAPATH, &caPath) == CURLE_OK && caPath &&
        std::filesystem::is_directory(caPath, noThrow))
        ok = curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<char*>(nullptr)) == CURLE_OK;
    if (ok && !m_transport->caFile.empty())
        ok = curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &AddCaFile) == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &m_transport->caFile) == CURLE_OK;
    if (!ok) return HTTPC_E_OPEN_REQUEST;

    if (body) {
        t.bodyText = *body;
        ok = curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t.bodyText.data()) == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.bodyText.size())) == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str()) == CURLE_OK;
    } else if (method == "GET") {
        ok = curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    } else if (method == "HEAD") {
        ok = curl_easy_setopt(easy, CURLOPT_NOBODY, 1L) == CURLE_OK;
    } else if (method == "POST" || method == "PUT") {
        // No body: sent with "Content-Length: 0".
        ok = curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "") == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0)) == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str()) == CURLE_OK;
    } else {
        ok = curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str()) == CURLE_OK;
    }
    if (!ok) return HTTPC_E_OPEN_REQUEST;

    // Extra header lines: each "Name: value", a later line replacing an earlier one of the same name.
    std::vector<std::string> lines;
    bool hasContentType = false, hasExpect = false;
    if (headers) {
        std::string_view rest(*headers);
        while (!rest.empty()) {
            std::size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.empty()) continue;
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) return HTTPC_E_ADD_HEADERS;
            const std::string_view name = line.substr(0, colon);
            if (!IsToken(name)) return HTTPC_E_ADD_HEADERS;
            if (!IsHeaderFieldText(line)) return HTTPC_E_ADD_HEADERS;
            if (EqualsNoCase(name, "Content-Type")) hasContentType = true;
            if (EqualsNoCase(name, "Expect")) hasExpect = true;
            auto same = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
                return EqualsNoCase(std::string_view(l).substr(0, l.find(':')), name);
            });
            if (same != lines.end()) *same = std::string(line);
            else lines.emplace_back(line);
        }
    }
    if (!hasExpect) lines.emplace_back("Expect:"); // no 100-continue round trip
    // A request that carries a body (even an empty one) gets no Content-Type unless the caller gives one.
    const bool sendsBody = body || method == "POST" || method == "PUT";
    if (sendsBody && !hasContentType) lines.emplace_back("Content-Type:");
    curl_slist* list = nullptr;
    for (const std::string& l : lines) {
        curl_slist* grown = curl_slist_append(list, l.c_str());
        if (!grown) {
            curl_slist_free_all(list);
            return HTTPC_E_ADD_HEADERS;
        }
        list = grown;
    }
    m_transport->headerList = list;
    if (curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list) != CURLE_OK) return HTTPC_E_ADD_HEADERS;

    t.Touch();
    const CURLcode rc = Perform(easy);
    // libcurl refuses a single header line beyond its own limit (far above ours) as out of memory.
    if (rc == CURLE_OUT_OF_MEMORY && !t.headersComplete && t.status != 0) t.headerOverflow = true;
    if (t.headerOverflow) {
        // The response was there, its header block too large to hand over.
        FreeBuffers();
        if (t.status != 0) m_statusCode = t.status;
        return HTTPC_E_HEADERS;
    }
    if (!t.headersComplete) return HTTPC_E_SEND; // nothing or no complete header block came back
    t.endedByLength = t.endedByLength && rc == CURLE_WRITE_ERROR;
    t.curlResult = static_cast<int>(rc);
    return 0;
}

std::uint32_t CHttpClient::ReadResponse() {
    Transfer& t = *m_transport->transfer;
    FreeBuffers();
    m_statusCode = t.status != 0 ? t.status : 501;
    if (t.contentLengthRefused) {
        m_errorDetail = HTTPC_DETAIL_BUFFER_OVERFLOW;
        return HTTPC_E_READ;
    }
    if (t.outOfMemory) {
        m_errorDetail = HTTPC_DETAIL_OUT_OF_MEMORY;
        return HTTPC_E_OUT_OF_MEMORY;
    }
    if (t.overLimit) {
        m_errorDetail = HTTPC_DETAIL_BUFFER_OVERFLOW;
        return HTTPC_E_READ;
    }
    if (t.strayBody || (t.curlResult != CURLE_OK && !t.endedByLength)) return HTTPC_E_READ;
    // The connection ended before the announced length was in.
    if (t.frameByLength && t.total < t.limit) return HTTPC_E_READ;
    std::unique_ptr<char[]> headerBuffer(new (std::nothrow) char[static_cast<std::size_t>(m_maxHeaderBytes) + 1]());
    if (!headerBuffer) {
        t.body.reset();
        m_errorDetail = HTTPC_DETAIL_OUT_OF_MEMORY;
        return HTTPC_E_OUT_OF_MEMORY;
    }
    std::memcpy(headerBuffer.get(), t.block.data(), t.block.size());
    m_headers = std::move(headerBuffer);
    m_headersLength = static_cast<std::uint32_t>(t.block.size());
    m_body = std::move(t.body);
    m_bodyLength = static_cast<std::uint32_t>(t.total);
    return 0;
}
