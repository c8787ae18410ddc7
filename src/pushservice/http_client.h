// One synchronous HTTP(S) request per object, on libcurl's easy interface. The response (status code, raw
// header block, body) stays in memory until the next request or the object's end.
//
// Result codes, and which libcurl outcome gives which:
//   HTTPC_E_INTERNET      no easy handle could be made (curl_easy_init)
//   HTTPC_E_CONNECT       the server address is unusable: empty or malformed name, port above 65535
//   HTTPC_E_OPEN_REQUEST  the verb is not an HTTP token, or the request could not be set up
//   HTTPC_E_ADD_HEADERS   a header line without a name and colon, or a header line or the user agent with
//                         control characters (a CR or LF would add lines of its own); nothing is sent
//   HTTPC_E_SEND          any failure before the whole response header block was in: refused, unresolved,
//                         connect/TLS/answer time-out, TLS failure, untrusted certificate or wrong host
//                         name, connection closed or garbled reply
//   HTTPC_E_READ          a failure while reading the body (closed early, time-out), or a body over its
//                         limit (m_errorDetail 111; the transfer stops at the first byte past it, so a
//                         server that never ends its body holds no one), or a Content-Length that is
//                         negative or above the default body limit (m_errorDetail 111, refused before any
//                         buffer is made)
//   HTTPC_E_HEADERS       the header block needs more than m_maxHeaderBytes - 1 bytes (NUL included);
//                         no buffers are left
//   HTTPC_E_OUT_OF_MEMORY a response buffer could not be allocated (m_errorDetail 14)
//   HTTPC_E_ARGUMENT      verb, path or header text absent (m_errorDetail 160); nothing is sent
//
// TLS always verifies the peer's certificate chain and host name, against the system's CA store plus the
// extra CA file that the caller names (the push-service client: HostSettings::httpsCaFile).
// Redirects are never followed, nothing is cached, the connect (TCP and TLS) may take 6 s, sending and
// receiving may each stand still for at most 6 s, and the whole exchange (connection and headers included)
// ends after 30 s however steadily the server sends. A termination request (platform/termination.h) that
// comes while an exchange is under way ends it at once (HTTPC_E_SEND, or HTTPC_E_READ once the header
// block is in).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

inline constexpr std::uint32_t HTTPC_E_INTERNET = 0xE0001001u;
inline constexpr std::uint32_t HTTPC_E_CONNECT = 0xE0001002u;
inline constexpr std::uint32_t HTTPC_E_OPEN_REQUEST = 0xE0001003u;
inline constexpr std::uint32_t HTTPC_E_ADD_HEADERS = 0xE0001004u;
inline constexpr std::uint32_t HTTPC_E_SEND = 0xE0001005u;
inline constexpr std::uint32_t HTTPC_E_READ = 0xE0001006u;
inline constexpr std::uint32_t HTTPC_E_HEADERS = 0xE0001007u;
inline constexpr std::uint32_t HTTPC_E_OUT_OF_MEMORY = 0xE0001008u;
inline constexpr std::uint32_t HTTPC_E_ARGUMENT = 0xE0001009u;

// Win32 error numbers kept in m_errorDetail.
inline constexpr std::uint32_t HTTPC_DETAIL_BAD_ARGUMENTS = 160;
inline constexpr std::uint32_t HTTPC_DETAIL_OUT_OF_MEMORY = 14;
inline constexpr std::uint32_t HTTPC_DETAIL_BUFFER_OVERFLOW = 111;

// An extra flag of Request: TLS even when `secure` is false. Every request is sent uncached, without
// following redirects; on Windows the other extra flags go to WinINet as its request flags.
inline constexpr std::uint32_t INTERNET_FLAG_SECURE = 0x00800000u;

class CHttpClient;

// A request that did not complete, as its caller keeps it: Request's result and the client's error detail.
struct HttpError {
    std::uint32_t code = 0;   // an HTTPC_E_ value
    std::uint32_t detail = 0; // m_errorDetail at that time (a Win32 error number, or 0)
};
inline bool operator==(const HttpError& a, const HttpError& b) { return a.code == b.code && a.detail == b.detail; }
inline bool operator!=(const HttpError& a, const HttpError& b) { return !(a == b); }
// "error 0xE0001005, detail 12": the words of the journal's failed-exchange line.
std::string HttpErrorText(const HttpError& error);
// Request's `result` as a value: nothing for 0, else the code with the client's detail.
std::optional<HttpError> RequestFailure(std::uint32_t result, const CHttpClient& client);

class CHttpClient {
public:
    // agent: user-agent text, null or empty for none (then no User-Agent header is sent). caFile: a PEM
    // file of CAs trusted besides the system's, empty for none (libcurl; WinINet trusts the system's stores).
    explicit CHttpClient(const char16_t* agent = nullptr, std::string caFile = {});
    ~CHttpClient();
    CHttpClient(const CHttpClient&) = delete;
    CHttpClient& operator=(const CHttpClient&) = delete;

    // secure: TLS (default port 443) or not (80). host: name with optional ":port". path: request target
    // without the leading slash, query included. headers: extra header lines ending in CR LF. body: empty
    // for none. verb, path and headers must not be null (empty is fine). 0 or an HTTPC_E_ code.
    std::uint32_t Request(bool secure, const char16_t* verb, const char16_t* host, const char16_t* path,
                          const char16_t* headers, const char16_t* body, std::uint32_t extraFlags);

    // The body, followed by at least one NUL byte; null when there is none.
    const char* Body() const { return m_body.get(); }
    std::uint32_t BodyLength() const { return m_bodyLength; }
    // The raw header block "HTTP/1.1 200 OK\r\n...\r\n\r\n", NUL-terminated; null when there is none.
    const char* Headers() const { return m_headers.get(); }
    std::uint32_t HeadersLength() const { return m_headersLength; }
    std::int32_t StatusCode() const { return m_statusCode; }
    std::uint32_t ErrorDetail() const { return m_errorDetail; }

private:
    struct Transport; // the transport's own handles and one request's state (libcurl's or WinINet's)

    void CloseHandles();
    // Around one exchange, for a transport that watches it (WinINet: its overall limit and termination
    // requests); EndExchange gives the result as the watch lets it stand. Nothing for libcurl, whose
    // transfer keeps its own limits.
    void BeginExchange();
    std::uint32_t EndExchange(std::uint32_t result);
    std::uint32_t Connect(bool secure, const std::string& host);
    std::uint32_t OpenAndSend(bool secure, const std::string& verb, const std::string& path,
                              const std::string* headers, const std::string* body, std::uint32_t extraFlags);
    std::uint32_t ReadResponse();
    void FreeBuffers();

    std::u16string m_agent;
    std::int32_t m_maxHeaderBytes = 10240;
    std::int32_t m_defaultBodyLimit = 0x100000;
    std::uint32_t m_errorDetail = 0;
    std::int32_t m_statusCode = 200;
    std::uint32_t m_headersLength = 0;
    std::unique_ptr<char[]> m_headers;
    std::uint32_t m_bodyLength = 0;
    std::unique_ptr<char[]> m_body;
    std::unique_ptr<Transport> m_transport;
};
