// CHttpClient against the real local push service over TLS (and its plain control port).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>

#include "pushservice/http_client.h"
#include "support/peers.h"

using namespace qntest;

namespace {

// Runs CHttpClient against a live PushServicePeer and checks both ends of the exchange: what the
// client returns and what the service logged. The three tables start a new service and a new
// client for each row, make one request and compare the outcome with the row. The lifecycle tests
// instead reuse one client, or pair it with a dead port, to show which results outlive a request.
// The last test runs this same executable again as a child process to try the system trust store.
// In each case the service must be up before the host text is built, because its port is part of
// that text.
std::u16string U16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// The text being replaced must not be empty: find would match at each position and the string
// would grow without end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. With "a\nb" the match at 1 gives "a\r\nb" and the next search
    // starts at 3, past the new line feed.
    for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
    return text;
}

// kNone demands a null header pointer and length zero. kAsSent compares the block byte for byte
// with the response the service logged, and kAsSentCrlf does so after turning that log's bare line
// feeds into CR LF.
enum class HeaderCheck { kNone, kAsSent, kAsSentCrlf };

// One row of the response table. The optional fields do not all treat nullopt alike: for the
// status and serverSentAll it skips the check, but for the body it demands that there is no
// buffer.
struct ResponseCase {
    // Also the suffix of the generated test name, so it has to be unique in the table and made of
    // letters, digits and underscores.
    const char* name;
    // Empty means no fault is configured and the service gives its ordinary answer.
    std::string fault;                       // one JSON fault object for every request
    std::uint32_t result;
    std::uint32_t detail;                    // m_errorDetail afterwards
    // Left empty in the rows where the header block is too long, which make no claim about the
    // status.
    std::optional<int> status;               // m_statusCode afterwards
    // An empty string is not the same as nullopt: it asks for a non-null buffer of length zero.
    std::optional<std::string> body;         // nullopt: no body buffer at all
    HeaderCheck headers;
    // False is a real expectation here: the client must have gone before the service finished
    // writing.
    std::optional<bool> serverSentAll;       // the service wrote its whole answer before the client went
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing row would be printed as
// the raw bytes of the struct.
void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.name; }

class HttpClientResponses : public ::testing::TestWithParam<ResponseCase> {};

// What the client hands back for each kind of answer the service can give.
TEST_P(HttpClientResponses, Table) {
    const ResponseCase& c = GetParam();
    PushServicePeer::Options options;
    if (!c.fault.empty()) options.faults.push_back(c.fault);
    auto peer = PushServicePeer::Start(options);
    ASSERT_TRUE(peer);
    CHttpClient client(u"qn-test-agent", peer->caFile());
    // A client reports 200 before it has made any request. That is why rows such as
    // ClosedBeforeAnswering expect 200 although no complete answer arrived; a status of 200 alone
    // does not prove success.
    EXPECT_EQ(client.StatusCode(), 200);
    const std::u16string host = U16(peer->host());
    // The last argument is 0 throughout, and with it the rows expect a body limit of 1048576 bytes
    // when the answer declares no length.
    const std::uint32_t result = client.Request(true, u"GET", host.c_str(), u"api/v1/app/my?fields=-*,name",
                                                u"Authorization: Bearer dev-token\r\n", u"", 0);
    // Printed in hex on failure.
    EXPECT_EQ(result, c.result) << std::hex << result;
    EXPECT_EQ(client.ErrorDetail(), c.detail);
    // The failure as its callers keep it: the code with the detail of that request.
    const std::optional<HttpError> failure = RequestFailure(result, client);
    // A failure value must exist exactly when the result code is non-zero, so callers can test
    // either one.
    EXPECT_EQ(failure.has_value(), c.result != 0);
    if (failure) {
        EXPECT_EQ(*failure, (HttpError{c.result, c.detail})) << HttpErrorText(*failure);
    }
    if (c.status) {
        EXPECT_EQ(client.StatusCode(), *c.status);
    }
    if (c.body) {
        // A fatal check, because the comparisons below read through the pointer.
        ASSERT_NE(client.Body(), nullptr);
        ASSERT_EQ(client.BodyLength(), c.body->size());
        // Compared inside EXPECT_TRUE so that a mismatch in a 1 MiB body does not print both
        // strings.
        EXPECT_TRUE(std::string(client.Body(), client.BodyLength()) == *c.body) << "body differs";
        // The terminator lies one past the reported length, so the buffer holds at least
        // BodyLength() + 1 bytes, even for an empty body.
        EXPECT_EQ(client.Body()[client.BodyLength()], '\0');
    } else {
        EXPECT_EQ(client.Body(), nullptr);
        EXPECT_EQ(client.BodyLength(), 0u);
    }

    const auto requests = peer->Requests();
    // Fatal, since requests[0] is read below. It also shows that a 302 or 308 was not followed and
    // that a closed connection did not lead to a second attempt.
    ASSERT_EQ(requests.size(), 1u) << "one request, never repeated or redirected";
    if (c.headers == HeaderCheck::kNone) {
        EXPECT_EQ(client.Headers(), nullptr);
        EXPECT_EQ(client.HeadersLength(), 0u);
    } else {
        // The logged response is optional and is dereferenced on the next line.
        ASSERT_TRUE(requests[0].response);
        std::string expected = *requests[0].response;
        // The service logged what it really sent, with bare line feeds, while the client is
        // expected to hand back CR LF line ends.
        if (c.headers == HeaderCheck::kAsSentCrlf) expected = Replace(expected, "\n", "\r\n");
        ASSERT_NE(client.Headers(), nullptr);
        EXPECT_EQ(std::string(client.Headers(), client.HeadersLength()), expected);
        EXPECT_EQ(client.Headers()[client.HeadersLength()], '\0');
    }
    // Tests whether the row has an expectation, not whether that expectation is true, so rows that
    // hold false are checked too.
    if (c.serverSentAll) {
        // The service may still be writing when the client returns, so its log is fetched anew
        // until the outcome of the write appears. The copy taken earlier could lack it.
        ASSERT_TRUE(WaitUntil([&] { return peer->Requests()[0].sent.has_value(); }, 10s));
        EXPECT_EQ(*peer->Requests()[0].sent, *c.serverSentAll);
    }
}

// The body expected when a row's fault does not set one. The comparison is on bytes, so the space
// after the colon and the final line feed count.
const std::string kName = "{\"name\": \"개발 계정\"}\n";
constexpr std::uint32_t kOverflow = HTTPC_DETAIL_BUFFER_OVERFLOW;
constexpr std::size_t kMiB = 1048576;

// Rows come in pairs around each limit: 1048576 body bytes pass and 1048577 fail; header_bytes
// 10238 passes and 10239 fails. A declared length lowers the body limit, so 20 bytes against a
// length of 10 overflow. The timed rows work the same way: 40 bytes in pieces of 8 every 300 ms,
// after 1200 ms, finish in about 3 s with no gap near 6 s, while 120 single bytes at 900 ms would
// need 108 s and hit the 30 s limit. Several rows therefore take seconds to run.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpClientResponses,
    ::testing::Values(
        ResponseCase{"Ok", "", 0, 0, 200, kName, HeaderCheck::kAsSent, std::nullopt},
        ResponseCase{"BareLineFeedsComeBackAsCrLf", R"({"line_end": "\n"})", 0, 0, 200, kName,
                     HeaderCheck::kAsSentCrlf, std::nullopt},
        ResponseCase{"InterimAnswerIsNotPartOfTheBlock", R"({"interim": true})", 0, 0, 200, kName,
                     HeaderCheck::kAsSent, std::nullopt},
        ResponseCase{"ContentLengthFramesTheBody", R"({"body": "0123456789"})", 0, 0, 200,
                     std::string("0123456789"), HeaderCheck::kAsSent, std::nullopt},
        ResponseCase{"EmptyBody", R"({"status": 204, "body": ""})", 0, 0, 204, std::string(),
                     HeaderCheck::kAsSent, std::nullopt},
        ResponseCase{"ExactlyTheDefaultLimitWithoutLength", R"({"body_bytes": 1048576, "content_length": "none"})",
                     0, 0, 200, GeneratedBody(kMiB), HeaderCheck::kAsSent, std::nullopt},
        ResponseCase{"OneByteOverTheDefaultLimit", R"({"body_bytes": 1048577, "content_length": "none"})",
                     HTTPC_E_READ, kOverflow, 200, std::nullopt, HeaderCheck::kNone, true},
        // Past the limit the transfer stops: the rest is never read, so the service cannot send it all.
        ResponseCase{"FarOverTheLimitStopsAtTheLimit",
                     R"({"body_bytes": 3145728, "content_length": "none", "trickle_bytes": 262144, "trickle_ms": 20})",
                     HTTPC_E_READ, kOverflow, 200, std::nullopt, HeaderCheck::kNone, false},
        // A body without end holds the caller no longer than its first 1 MiB takes; the service would go
        // on for 20 s and then end the body properly.
        ResponseCase{"EndlessChunkedBodyStopsAtTheLimit", R"({"endless": true, "chunked": true, "endless_ms": 20000})",
                     HTTPC_E_READ, kOverflow, 200, std::nullopt, HeaderCheck::kNone, false},
        ResponseCase{"EndlessBodyWithoutLengthStopsAtTheLimit", R"({"endless": true, "endless_ms": 20000})",
                     HTTPC_E_READ, kOverflow, 200, std::nullopt, HeaderCheck::kNone, false},
        ResponseCase{"ContentLengthAtTheDefaultLimit", R"({"body_bytes": 1048576})", 0, 0, 200,
                     GeneratedBody(kMiB), HeaderCheck::kAsSent, std::nullopt},
        ResponseCase{"MoreBytesThanContentLength", R"({"body_bytes": 20, "content_length": "10"})", HTTPC_E_READ,
                     kOverflow, 200, std::nullopt, HeaderCheck::kNone, true},
        ResponseCase{"ChunkedBodyLongerThanContentLength",
                     R"({"body_bytes": 20, "content_length": "10", "chunked": true})", HTTPC_E_READ, kOverflow, 200,
                     std::nullopt, HeaderCheck::kNone, std::nullopt},
        ResponseCase{"ChunkedBodyWithoutLength", R"({"body_bytes": 9000, "chunked": true})", 0, 0, 200,
                     GeneratedBody(9000), HeaderCheck::kAsSent, std::nullopt},
        ResponseCase{"NonNumericLengthCountsAsZero", R"({"body": "x", "content_length": "abc"})", HTTPC_E_READ,
                     kOverflow, 200, std::nullopt, HeaderCheck::kNone, std::nullopt},
        ResponseCase{"NonNumericLengthWithEmptyBody", R"({"body": "", "content_length": "abc"})", 0, 0, 200,
                     std::string(), HeaderCheck::kAsSent, std::nullopt},
        ResponseCase{"NegativeLengthIsRefused", R"({"body": "hello", "content_length": "-5"})", HTTPC_E_READ,
                     kOverflow, 200, std::nullopt, HeaderCheck::kNone, std::nullopt},
        // A client that believed this length would fail to allocate (out of memory) instead.
        ResponseCase{"HugeLengthIsRefusedWithoutAllocating", R"({"body": "hello", "content_length": "99999999999999"})",
                     HTTPC_E_READ, kOverflow, 200, std::nullopt, HeaderCheck::kNone, std::nullopt},
        ResponseCase{"LengthAboveTheDefaultLimitIsRefused", R"({"body_bytes": 1048577, "content_length": "1048577"})",
                     HTTPC_E_READ, kOverflow, 200, std::nullopt, HeaderCheck::kNone, std::nullopt},
        ResponseCase{"HeaderBlockAtItsLimit", R"({"header_bytes": 10238})", 0, 0, 200, kName, HeaderCheck::kAsSent,
                     std::nullopt},
        ResponseCase{"HeaderBlockOneByteOver", R"({"header_bytes": 10239})", HTTPC_E_HEADERS, 0, std::nullopt,
                     std::nullopt, HeaderCheck::kNone, std::nullopt},
        ResponseCase{"HeaderBlockOf12KiB", R"({"header_bytes": 12288})", HTTPC_E_HEADERS, 0, std::nullopt,
                     std::nullopt, HeaderCheck::kNone, std::nullopt},
        ResponseCase{"RedirectIsHandedBack",
                     R"({"status": 302, "body": "moved", "extra_headers": ["Location: /api/v1/app/elsewhere"]})", 0, 0,
                     302, std::string("moved"), HeaderCheck::kAsSent, std::nullopt},
        ResponseCase{"PermanentRedirectIsHandedBack",
                     R"({"status": 308, "body": "moved", "extra_headers": ["Location: https://localhost/x"]})", 0, 0,
                     308, std::string("moved"), HeaderCheck::kAsSent, std::nullopt},
        ResponseCase{"NotFoundWithBody", R"({"status": 404, "body": "{\"error\": \"gone\"}"})", 0, 0, 404,
                     std::string("{\"error\": \"gone\"}"), HeaderCheck::kAsSent, std::nullopt},
        ResponseCase{"ServerErrorWithBody", R"({"status": 500, "body": "oops"})", 0, 0, 500, std::string("oops"),
                     HeaderCheck::kAsSent, std::nullopt},
        ResponseCase{"SlowButNeverSilentForLong",
                     R"({"delay_ms": 1200, "body_bytes": 40, "trickle_bytes": 8, "trickle_ms": 300})", 0, 0, 200,
                     GeneratedBody(40), HeaderCheck::kAsSent, std::nullopt},
        ResponseCase{"ClosedBeforeAnswering", R"({"close": "before_response"})", HTTPC_E_SEND, 0, 200, std::nullopt,
                     HeaderCheck::kNone, std::nullopt},
        ResponseCase{"ClosedInTheHeaders", R"({"close": "mid_headers"})", HTTPC_E_SEND, 0, 200, std::nullopt,
                     HeaderCheck::kNone, std::nullopt},
        ResponseCase{"ClosedInTheBody", R"({"close": "mid_body", "body_bytes": 5000})", HTTPC_E_READ, 0, 200,
                     std::nullopt, HeaderCheck::kNone, std::nullopt},
        // A header block that comes a byte at a time does not count as progress (only body bytes do): given
        // up at the 6-second inactivity limit.
        ResponseCase{"TricklingHeadersCountAsSilence",
                     R"({"body_bytes": 10, "trickle_bytes": 1, "trickle_ms": 900, "trickle_head": true})", HTTPC_E_SEND, 0, 200,
                     std::nullopt, HeaderCheck::kNone, false},
        // A body never silent for a second, yet slower than the whole exchange may take: given up at 30 s
        // (it would take 108 s).
        ResponseCase{"TricklingBodyOutlastsTheExchangeLimit",
                     R"({"body_bytes": 120, "trickle_bytes": 1, "trickle_ms": 900})", HTTPC_E_READ, 0,
                     200, std::nullopt, HeaderCheck::kNone, false},
        // These two wait for the 6-second inactivity limit.
        ResponseCase{"StalledBeforeAnswering", R"({"stall": "before_response", "stall_ms": 20000})", HTTPC_E_SEND,
                     0, 200, std::nullopt, HeaderCheck::kNone, std::nullopt},
        ResponseCase{"StalledInTheBody", R"({"stall": "mid_body", "body_bytes": 5000, "stall_ms": 20000})",
                     HTTPC_E_READ, 0, 200, std::nullopt, HeaderCheck::kNone, std::nullopt}),
    [](const ::testing::TestParamInfo<ResponseCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------
// What goes on the wire for each way of calling Request.

struct RequestCase {
    const char* name;
    // Null and empty are both accepted, and both leave the User-Agent header out.
    const char16_t* agent;
    // Null is refused as a bad argument, but an empty verb is sent as GET.
    const char16_t* verb;
    // Given without a leading slash, which the client adds: "x" is requested as "/x". Null is
    // refused.
    const char16_t* path;
    // Lines ending in CR LF. An empty string means no extra headers, whereas null is refused.
    const char16_t* headers;
    // Null counts as an empty body here, unlike null in the verb, path or header text.
    const char16_t* body;
    std::uint32_t result;
    // Non-zero only in the rows with a null argument; the other refusals are told apart by the
    // result code alone.
    std::uint32_t detail;
    // Checked on the one request the service logged; null: nothing may reach the service.
    std::function<void(const LoggedRequest&)> check;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class HttpClientRequests : public ::testing::TestWithParam<RequestCase> {};

// Each row either reaches the service exactly once and passes its own check, or is refused before
// anything is sent.
TEST_P(HttpClientRequests, Table) {
    const RequestCase& c = GetParam();
    auto peer = PushServicePeer::Start();
    ASSERT_TRUE(peer);
    CHttpClient client(c.agent, peer->caFile());
    const std::u16string host = U16(peer->host());
    EXPECT_EQ(client.Request(true, c.verb, host.c_str(), c.path, c.headers, c.body, 0), c.result);
    EXPECT_EQ(client.ErrorDetail(), c.detail);
    const auto requests = peer->Requests();
    // A std::function built from nullptr tests false. Those rows prove that the client refused the
    // call locally: the service logged nothing and no body buffer was created.
    if (!c.check) {
        EXPECT_TRUE(requests.empty());
        EXPECT_EQ(client.Body(), nullptr);
        return;
    }
    ASSERT_EQ(requests.size(), 1u);
    // The expectations inside the row's lambda count against the running test, so nothing has to
    // be returned.
    c.check(requests[0]);
}

// Helpers because the EXPECT_EQ template cannot deduce a type from a braced list. Comparing whole
// lists means that an absent header and a header with an empty value are told apart.
std::vector<std::string> None() { return {}; }
std::vector<std::string> One(const std::string& v) { return {v}; }

// Refusals are grouped by what is at fault: a null text gives HTTPC_E_ARGUMENT, a malformed verb
// HTTPC_E_OPEN_REQUEST, and a malformed header line or agent HTTPC_E_ADD_HEADERS. Tab is the one
// control character that an agent may contain in these rows; CR, LF and DEL are rejected.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpClientRequests,
    ::testing::Values(
        RequestCase{"GetSendsNoBody", u"qn-agent", u"GET", u"api/v1/app/my?fields=-*,name", u"", u"", 0, 0,
                    [](const LoggedRequest& r) {
                        EXPECT_EQ(r.method, "GET");
                        // The slash in front is the client's addition, while the query's "*" and
                        // "," go out unescaped.
                        EXPECT_EQ(r.target, "/api/v1/app/my?fields=-*,name");
                        // A GET without a body carries no length at all, in contrast to the empty
                        // POST and PUT below, which must state zero.
                        EXPECT_EQ(r.Header("Content-Length"), None());
                        EXPECT_EQ(r.Header("User-Agent"), One("qn-agent"));
                        // The row passes no headers, so this value comes from the client itself.
                        EXPECT_EQ(r.Header("Accept"), One("*/*"));
                        EXPECT_EQ(r.body, "");
                    }},
        RequestCase{"PutBodyGoesOutByteForByte", u"qn-agent", u"PUT", u"api/v1/app/pushclients/a@windows",
                    u"Content-Type: application/json\r\n", u"{\n\"pushToken\": \"a\",\n\"x\": true\n}\n", 0, 0,
                    [](const LoggedRequest& r) {
                        EXPECT_EQ(r.method, "PUT");
                        EXPECT_EQ(r.target, "/api/v1/app/pushclients/a@windows");
                        EXPECT_EQ(r.body, "{\n\"pushToken\": \"a\",\n\"x\": true\n}\n");
                        // Computed from the body that arrived, so the header has to agree with the
                        // UTF-8 byte count and not with the number of char16_t units.
                        EXPECT_EQ(r.Header("Content-Length"), One(std::to_string(r.body.size())));
                        EXPECT_EQ(r.Header("Content-Type"), One("application/json"));
                        // With "Expect: 100-continue" a client may hold the body back until an
                        // interim answer comes, which would add a round trip or a delay.
                        EXPECT_EQ(r.Header("Expect"), None());
                    }},
        RequestCase{"EmptyPostBodyHasLengthZero", u"qn-agent", u"POST", u"api/v1/app/pushclients/a@b/logout", u"",
                    u"", 0, 0,
                    [](const LoggedRequest& r) {
                        EXPECT_EQ(r.method, "POST");
                        EXPECT_EQ(r.body, "");
                        // Without a length or chunked coding a receiver would have to assume that
                        // there is no body; the explicit zero makes that plain.
                        EXPECT_EQ(r.Header("Content-Length"), One("0"));
                        EXPECT_EQ(r.Header("Content-Type"), None());
                    }},
        RequestCase{"NullBodyIsAnEmptyBody", u"qn-agent", u"PUT", u"x", u"", nullptr, 0, 0,
                    [](const LoggedRequest& r) {
                        EXPECT_EQ(r.body, "");
                        EXPECT_EQ(r.Header("Content-Length"), One("0"));
                    }},
        RequestCase{"BodyWithoutHeadersGetsNoContentType", nullptr, u"PUT", u"x", u"", u"{\n}\n", 0, 0,
                    [](const LoggedRequest& r) {
                        EXPECT_EQ(r.body, "{\n}\n");
                        // The client does not invent a content type; a caller that sends a body
                        // has to name it in the header text.
                        EXPECT_EQ(r.Header("Content-Type"), None());
                        EXPECT_EQ(r.Header("User-Agent"), None());
                    }},
        RequestCase{"EmptyAgentSendsNoUserAgent", u"", u"GET", u"x", u"", u"", 0, 0,
                    [](const LoggedRequest& r) { EXPECT_EQ(r.Header("User-Agent"), None()); }},
        RequestCase{"AgentAndBodyAreUtf8", u"Agent/1.0 (테스트)", u"PUT", u"x", u"", u"\"이름\"", 0, 0,
                    [](const LoggedRequest& r) {
                        // Written as bytes so that the expectation does not depend on the source
                        // encoding. Each of these Hangul syllables takes three bytes in UTF-8, for
                        // example ED 85 8C for the first.
                        EXPECT_EQ(r.Header("User-Agent"), One("Agent/1.0 (\xED\x85\x8C\xEC\x8A\xA4\xED\x8A\xB8)"));
                        EXPECT_EQ(r.body, "\"\xEC\x9D\xB4\xEB\xA6\x84\"");
                    }},
        RequestCase{"HeaderBlockArrivesUnchanged", u"a", u"GET", u"x",
                    u"Authorization: Bearer secret token\r\nX-Player-Extra: one, two\r\n", u"", 0, 0,
                    [](const LoggedRequest& r) {
                        // Searched in the raw head with the line end on both sides, so a match
                        // proves one whole, unaltered line and not part of a longer one.
                        EXPECT_NE(r.head.find("\r\nAuthorization: Bearer secret token\r\n"), std::string::npos);
                        EXPECT_NE(r.head.find("\r\nX-Player-Extra: one, two\r\n"), std::string::npos);
                    }},
        RequestCase{"LaterHeaderLineReplacesEarlier", u"a", u"GET", u"x", u"X-One: a\r\nX-One: b\r\n", u"", 0, 0,
                    [](const LoggedRequest& r) { EXPECT_EQ(r.Header("X-One"), One("b")); }},
        RequestCase{"HeaderReplacesTheClientsOwn", u"a", u"GET", u"x", u"Accept: application/json\r\n", u"", 0, 0,
                    [](const LoggedRequest& r) { EXPECT_EQ(r.Header("Accept"), One("application/json")); }},
        // The answer's Content-Length describes a body that a HEAD answer never has.
        RequestCase{"HeadIsAnsweredWithoutBody", u"a", u"HEAD", u"x", u"", u"", 0, 0,
                    [](const LoggedRequest& r) { EXPECT_EQ(r.method, "HEAD"); }},
        RequestCase{"EmptyVerbIsGet", u"a", u"", u"x", u"", u"", 0, 0,
                    [](const LoggedRequest& r) { EXPECT_EQ(r.method, "GET"); }},
        RequestCase{"PathCannotSplitTheRequest", u"a", u"GET", u"a b\r\nX-Evil: 1\r\n\r\n#c", u"", u"", 0, 0,
                    [](const LoggedRequest& r) {
                        // A space becomes %20, CR %0D, LF %0A and "#" %23, while ":" stays. The
                        // whole text remains one target, so it can neither end the request line
                        // nor start a fragment.
                        EXPECT_EQ(r.target, "/a%20b%0D%0AX-Evil:%201%0D%0A%0D%0A%23c");
                        EXPECT_EQ(r.Header("X-Evil"), None());
                    }},
        RequestCase{"AbsentHeaderText", u"a", u"GET", u"x", nullptr, u"", HTTPC_E_ARGUMENT, HTTPC_DETAIL_BAD_ARGUMENTS,
                    nullptr},
        RequestCase{"AbsentVerb", u"a", nullptr, u"x", u"", u"", HTTPC_E_ARGUMENT, HTTPC_DETAIL_BAD_ARGUMENTS, nullptr},
        RequestCase{"AbsentPath", u"a", u"GET", nullptr, u"", u"", HTTPC_E_ARGUMENT, HTTPC_DETAIL_BAD_ARGUMENTS,
                    nullptr},
        RequestCase{"VerbThatIsNoToken", u"a", u"GET /x HTTP/1.1\r\n", u"x", u"", u"", HTTPC_E_OPEN_REQUEST, 0,
                    nullptr},
        RequestCase{"HeaderLineWithoutColon", u"a", u"GET", u"x", u"Authorization Bearer\r\n", u"",
                    HTTPC_E_ADD_HEADERS, 0, nullptr},
        RequestCase{"HeaderLineWithBareCarriageReturn", u"a", u"GET", u"x", u"X-A: 1\rX-B: 2\r\n", u"",
                    HTTPC_E_ADD_HEADERS, 0, nullptr},
        // The agent is a header line too: it cannot add lines of its own.
        RequestCase{"AgentThatWouldAddAHeaderLine", u"Agent/1.0\r\nCookie: session=stolen", u"GET", u"x", u"",
                    u"", HTTPC_E_ADD_HEADERS, 0, nullptr},
        RequestCase{"AgentThatWouldEndTheHead", u"Agent/1.0\r\n\r\nGET /x HTTP/1.1", u"GET", u"x", u"", u"",
                    HTTPC_E_ADD_HEADERS, 0, nullptr},
        RequestCase{"AgentWithBareLineFeed", u"Agent/1.0\nX-Evil: 1", u"GET", u"x", u"", u"", HTTPC_E_ADD_HEADERS,
                    0, nullptr},
        RequestCase{"AgentWithDelete", u"Agent/1.0\x7F", u"GET", u"x", u"", u"", HTTPC_E_ADD_HEADERS, 0, nullptr},
        RequestCase{"AgentWithTabIsSent", u"Agent/1.0\t(x)", u"GET", u"x", u"", u"", 0, 0,
                    [](const LoggedRequest& r) { EXPECT_EQ(r.Header("User-Agent"), One("Agent/1.0\t(x)")); }}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------
// Where the client connects, and whom it trusts.

struct ConnectCase {
    const char* name;
    // A function, because the port is known only once the service is running.
    std::function<std::string(int port)> host;
    bool secure;
    // Also switches the requested path to "health".
    bool controlPort;      // the service's plain-HTTP control port instead of its TLS port
    std::string certName;  // the certificate the service presents
    // The names the certificate is valid for; verification compares the host in the request with
    // these.
    std::string san;
    // kItsCa passes the service's own authority file, kOtherCa one from an unrelated authority,
    // and kSystemOnly an empty file name.
    enum Trust { kItsCa, kOtherCa, kSystemOnly } trust;
    std::uint32_t result;
    // Zero does not imply failure: a request to the control port succeeds without appearing in the
    // log.
    int requestsLogged;
};

void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

class HttpClientConnect : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(HttpClientConnect, Table) {
    const ConnectCase& c = GetParam();
    PushServicePeer::Options options;
    options.certName = c.certName;
    options.san = c.san;
    auto peer = PushServicePeer::Start(options);
    ASSERT_TRUE(peer);
    // Made for each row although only kOtherCa reads it. The directory has to exist for as long as
    // the client may open the file.
    TempDir otherCa;
    ASSERT_TRUE(MakeTestCertificates(otherCa.path()));
    const std::string caFile = c.trust == ConnectCase::kItsCa      ? peer->caFile()
                               : c.trust == ConnectCase::kOtherCa ? otherCa / "ca.pem"
                                                                  : "";
    CHttpClient client(u"a", caFile);
    // The port has to match the protocol under test; PlainHttpToTheTlsPort mixes them on purpose
    // by clearing only the secure flag.
    const std::u16string host = U16(c.host(c.controlPort ? peer->controlPort() : peer->port()));
    const std::u16string path = c.controlPort ? u"health" : u"api/v1/app/my?fields=-*,name";
    EXPECT_EQ(client.Request(c.secure, u"GET", host.c_str(), path.c_str(), u"", u"", 0), c.result);
    EXPECT_EQ(static_cast<int>(peer->Requests().size()), c.requestsLogged);
    if (c.result == 0) {
        ASSERT_NE(client.Body(), nullptr);
        EXPECT_GT(client.BodyLength(), 0u);
    } else {
        // The client is new, so there is no earlier body that could have been kept.
        EXPECT_EQ(client.Body(), nullptr);
    }
}

const char kLoopbackSan[] = "DNS:localhost,IP:127.0.0.1";
std::string IpPort(int port) { return "127.0.0.1:" + std::to_string(port); }

// Two kinds of failure are kept apart. A host text that cannot be used, such as an empty name or
// port 65536, one past the highest port, gives HTTPC_E_CONNECT. A wrong authority, a wrong
// certificate name or the wrong protocol shows up only in the exchange and gives HTTPC_E_SEND. A
// port is read up to its first non-digit, so a trailing "/x" is harmless.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpClientConnect,
    ::testing::Values(
        ConnectCase{"AddressAndPort", IpPort, true, false, "server", kLoopbackSan, ConnectCase::kItsCa, 0, 1},
        ConnectCase{"NameAndPort", [](int p) { return "localhost:" + std::to_string(p); }, true, false, "server",
                    kLoopbackSan, ConnectCase::kItsCa, 0, 1},
        ConnectCase{"PortReadsOnlyLeadingDigits", [](int p) { return IpPort(p) + "/x"; }, true, false, "server",
                    kLoopbackSan, ConnectCase::kItsCa, 0, 1},
        ConnectCase{"PlainHttpWithPort", IpPort, false, true, "server", kLoopbackSan, ConnectCase::kItsCa, 0, 0},
        ConnectCase{"PortAboveRange", [](int) { return std::string("127.0.0.1:65536"); }, true, false, "server",
                    kLoopbackSan, ConnectCase::kItsCa, HTTPC_E_CONNECT, 0},
        ConnectCase{"EmptyServerName", [](int p) { return ":" + std::to_string(p); }, true, false, "server",
                    kLoopbackSan, ConnectCase::kItsCa, HTTPC_E_CONNECT, 0},
        ConnectCase{"ServerNameThatIsNoName", [](int p) { return "127.0.0.1/evil@x:" + std::to_string(p); }, true,
                    false, "server", kLoopbackSan, ConnectCase::kItsCa, HTTPC_E_CONNECT, 0},
        ConnectCase{"CertificateFromAnUnknownAuthority", IpPort, true, false, "server", kLoopbackSan,
                    ConnectCase::kOtherCa, HTTPC_E_SEND, 0},
        ConnectCase{"SystemStoreAloneDoesNotKnowTheTestAuthority", IpPort, true, false, "server", kLoopbackSan,
                    ConnectCase::kSystemOnly, HTTPC_E_SEND, 0},
        ConnectCase{"CertificateForAnotherHost", IpPort, true, false, "wrong", "DNS:wrong-host.invalid",
                    ConnectCase::kItsCa, HTTPC_E_SEND, 0},
        ConnectCase{"PlainHttpToTheTlsPort", IpPort, false, false, "server", kLoopbackSan, ConnectCase::kItsCa,
                    HTTPC_E_SEND, 0}),
    [](const ::testing::TestParamInfo<ConnectCase>& info) { return std::string(info.param.name); });

// A port that is bound but not listening: connecting is refused, and nobody else can take the port meanwhile.
class RefusingPort {
public:
    // Leaves sin_port at zero so that the kernel picks a free port, then asks for it with
    // getsockname. listen is not called, which is what makes connections fail. If a step fails,
    // port_ stays 0.
    RefusingPort() {
        // Close-on-exec keeps the descriptor out of child processes, which could otherwise hold
        // the port after this object is gone.
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // getsockname reads this as the buffer size and overwrites it, so it cannot be a constant.
        socklen_t len = sizeof addr;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port_ = ntohs(addr.sin_port);
    }
    // Closing gives the port back, so the object has to live until the last request to it is done.
    ~RefusingPort() {
        if (fd_ >= 0) close(fd_);
    }
    // Zero means that the setup failed; tests check this before they use the port.
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A second request on the same object: a failure before the response keeps the first response; a new
// response replaces it.
TEST(HttpClientLifecycle, BuffersLiveUntilTheNextResponse) {
    auto peer = PushServicePeer::Start();
    ASSERT_TRUE(peer);
    RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);

    CHttpClient client(u"a", peer->caFile());
    const std::u16string host = U16(peer->host());
    const std::u16string deadHost = U16(IpPort(refusing.port()));
    // SetFaults changes the behaviour of a running service, so one client can meet different
    // answers in turn.
    ASSERT_TRUE(peer->SetFaults(R"([{"status": 404, "body": "first"}])"));
    ASSERT_EQ(client.Request(true, u"GET", host.c_str(), u"x", u"", u"", 0), 0u);
    ASSERT_EQ(client.StatusCode(), 404);

    // No response begins here, so the stored one is left alone. The checks below must still see
    // "first" and 404.
    EXPECT_EQ(client.Request(true, u"GET", deadHost.c_str(), u"x", u"", u"", 0), HTTPC_E_SEND);
    ASSERT_NE(client.Body(), nullptr);
    EXPECT_EQ(std::string(client.Body(), client.BodyLength()), "first");
    // After a failed request the status can belong to an earlier answer, so the result has to be
    // looked at first.
    EXPECT_EQ(client.StatusCode(), 404);
    EXPECT_NE(client.Headers(), nullptr);

    ASSERT_TRUE(peer->SetFaults(R"([{"status": 200, "body": "second!"}])"));
    EXPECT_EQ(client.Request(true, u"GET", host.c_str(), u"x", u"", u"", 0), 0u);
    // One byte longer than "first" plus the exclamation mark, so both the length and the content
    // must have been renewed.
    EXPECT_EQ(std::string(client.Body(), client.BodyLength()), "second!");
    EXPECT_EQ(client.StatusCode(), 200);

    // A body over its limit ends in HTTPC_E_READ with no body, and the error detail stays until replaced.
    ASSERT_TRUE(peer->SetFaults(R"([{"body_bytes": 30, "content_length": "3"}])"));
    // The declared length of 3 is the limit here, and the 30 bytes sent exceed it.
    EXPECT_EQ(client.Request(true, u"GET", host.c_str(), u"x", u"", u"", 0), HTTPC_E_READ);
    EXPECT_EQ(client.ErrorDetail(), HTTPC_DETAIL_BUFFER_OVERFLOW);
    // Unlike the refused connection above, this response had begun, so the earlier body "second!"
    // is dropped and not kept.
    EXPECT_EQ(client.Body(), nullptr);
    EXPECT_EQ(client.BodyLength(), 0u);
    // An empty list restores the ordinary answers.
    ASSERT_TRUE(peer->SetFaults("[]"));
    EXPECT_EQ(client.Request(true, u"GET", host.c_str(), u"x", u"", u"", 0), 0u);
    // A successful request does not clear the detail. It has meaning only together with a non-zero
    // result from the same request.
    EXPECT_EQ(client.ErrorDetail(), HTTPC_DETAIL_BUFFER_OVERFLOW);
    // Five requests were made, but the one to the refusing port did not reach the service.
    EXPECT_EQ(peer->Requests().size(), 4u);
}

// Needs no authority file, because the connection fails before any certificate is exchanged.
TEST(HttpClientLifecycle, RefusedConnectionIsASendFailure) {
    RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    CHttpClient client(u"a");
    const std::u16string host = U16(IpPort(refusing.port()));
    EXPECT_EQ(client.Request(true, u"GET", host.c_str(), u"x", u"", u"", 0), HTTPC_E_SEND);
    // The plain request with a body must fail just like the TLS one without, which shows that the
    // code depends on neither.
    const std::uint32_t result = client.Request(false, u"POST", host.c_str(), u"x", u"", u"body", 0);
    EXPECT_EQ(result, HTTPC_E_SEND);
    const std::optional<HttpError> failure = RequestFailure(result, client);
    ASSERT_TRUE(failure);
    // Fixes the wording and the numeric value of HTTPC_E_SEND, so changing either one breaks this
    // test.
    EXPECT_EQ(HttpErrorText(*failure), "error 0xE0001005, detail 0");
    // Still the initial value, since no answer has arrived on this object.
    EXPECT_EQ(client.StatusCode(), 200);
    EXPECT_EQ(client.ErrorDetail(), 0u);
    EXPECT_EQ(client.Body(), nullptr);
    EXPECT_EQ(client.Headers(), nullptr);
}

// A flood of header lines or an endless body never makes the client hold more than its limits.
TEST(HttpClientLifecycle, AnswersAreBoundedWhateverTheServerSends) {
    auto peer = PushServicePeer::Start();
    ASSERT_TRUE(peer);
    const std::u16string host = U16(peer->host());
    // With a count of 1 each fault serves a single request, so the order matters: the header flood
    // meets client a and the long body meets client b.
    ASSERT_TRUE(peer->SetFaults(R"([{"header_bytes": 2000000, "count": 1},
                                    {"body_bytes": 20000000, "content_length": "none", "count": 1}])"));
    CHttpClient a(u"a", peer->caFile());
    EXPECT_EQ(a.Request(true, u"GET", host.c_str(), u"x", u"", u"", 0), HTTPC_E_HEADERS);
    EXPECT_EQ(a.Headers(), nullptr);
    // A second client, so that its empty results cannot be left over from the first.
    CHttpClient b(u"b", peer->caFile());
    // The body is about 19 times the default limit of 1048576 bytes and has no declared length, so
    // only the count of received bytes can stop it.
    EXPECT_EQ(b.Request(true, u"GET", host.c_str(), u"x", u"", u"", 0), HTTPC_E_READ);
    EXPECT_EQ(b.ErrorDetail(), HTTPC_DETAIL_BUFFER_OVERFLOW);
    EXPECT_EQ(b.Body(), nullptr);
}

// The system's own trust store is used. Inside a private network namespace whose system store (the
// hashed certificate directory and the bundle) also holds the test authority, a client without any extra
// CA file trusts the local service; outside, the same client does not (SystemStoreAlone... above).
TEST(HttpClientSystemStore, TrustsWhatTheSystemTrusts) {
    // Set only for the child process started further down. It selects the inner half of the test
    // and carries the certificate directory.
    const char* inside = std::getenv("QN_PUSHSERVICE_SYSTEM_STORE_CERTS");
    if (inside) {
            PushServicePeer::Options options;
        // The service must present a certificate from the authority that was put into the system
        // store; newly made certificates would not be trusted.
        options.certDir = inside;
        auto peer = PushServicePeer::Start(options);
        ASSERT_TRUE(peer);
        // No authority file is passed, so trust can come from the system store alone.
        CHttpClient client(u"a");
        const std::u16string host = U16(peer->host());
        EXPECT_EQ(client.Request(true, u"GET", host.c_str(), u"api/v1/app/my?fields=-*,name",
                                 u"Authorization: Bearer dev-token\r\n", u"", 0), 0u);
        EXPECT_EQ(client.StatusCode(), 200);
        // Ends the inner run here; going on would start yet another child.
        return;
    }
    // Tries the needed kinds of namespace with a command that does nothing, since many systems and
    // containers forbid them.
    auto probe = ChildProcess::Start({"unshare", "--net", "--mount", "--map-root-user", "true"});
    ASSERT_TRUE(probe);
    const auto probed = probe->Wait(10s);
    // A timeout counts as unavailable too, and the test is skipped, not failed.
    if (!probed || *probed != 0) GTEST_SKIP() << "no private namespaces here";

    // Has to outlive the child, which reads the certificates from here and writes its log here.
    TempDir certs;
    ASSERT_TRUE(MakeTestCertificates(certs.path()));
    // Zero-filled because readlink writes no terminator; passing one byte less than the size
    // leaves the last zero in place.
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // Runs this executable again through the script. The filter limits the child to this one test,
    // and the environment variable leads it into the branch above.
    auto child = ChildProcess::Start({SourceDir() + "/tools/devstack/in-private-net.sh", certs / "ca.pem", self,
                                      "--gtest_filter=HttpClientSystemStore.TrustsWhatTheSystemTrusts"},
                                     {{"QN_PUSHSERVICE_SYSTEM_STORE_CERTS", certs.path()}}, certs / "inner.log");
    ASSERT_TRUE(child);
    // Collected so that a failure can show what the child printed. The 60 s limit applies to each
    // line, not to the whole run.
    std::string output;
    while (auto line = child->ReadLine(60s)) output += *line + "\n";
    // Waits only after the output has been read to its end, so the text is complete when the
    // status is judged.
    const auto status = child->Wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << output;
    // An exit status of 0 is not enough: GoogleTest also returns it when the test was skipped or
    // the filter matched nothing. This line proves that one test really ran and passed.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

} // namespace
