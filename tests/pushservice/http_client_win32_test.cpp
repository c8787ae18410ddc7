// CHttpClient on WinINet against the local push service (tools/devstack/push_service.py, started by the
// test run with its faults, addressed as localhost because WinINet ignores IP-address names in
// certificates). QN_HTTPS_HOST names it, QN_HTTPS_UNTRUSTED_HOST a second one whose CA is not trusted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "pushservice/http_client.h"
#include "platform/text.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>

namespace {

std::u16string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? platform::Utf8ToUtf16(value) : std::u16string();
}

class HttpClientWinInet : public ::testing::Test {
protected:
    void SetUp() override {
        host_ = Env("QN_HTTPS_HOST");
        if (host_.empty()) GTEST_SKIP() << "QN_HTTPS_HOST not set (the Windows test run starts the service)";
    }
    std::u16string host_;
};

struct ResponseCase {
    std::string name;
    std::u16string path;
    std::uint32_t result;
    std::int32_t status;
    std::uint32_t bodyLength;
    std::uint32_t detail; // m_errorDetail after the request (0: untouched)
};

class HttpResponses : public HttpClientWinInet, public ::testing::WithParamInterface<ResponseCase> {};

TEST_P(HttpResponses, ResultStatusAndBody) {
    const ResponseCase& c = GetParam();
    CHttpClient client(u"QnTest/1.0");
    EXPECT_EQ(client.Request(true, u"GET", host_.c_str(), c.path.c_str(), u"", u"", 0), c.result);
    if (c.result == 0 || c.status != 0) EXPECT_EQ(client.StatusCode(), c.status);
    EXPECT_EQ(client.BodyLength(), c.bodyLength);
    EXPECT_EQ(client.ErrorDetail(), c.detail);
    if (c.result == HTTPC_E_HEADERS) {
        EXPECT_EQ(client.Body(), nullptr);
        EXPECT_EQ(client.Headers(), nullptr);
    }
    if (c.result == 0) {
        ASSERT_NE(client.Headers(), nullptr);
        EXPECT_EQ(std::string(client.Headers()).rfind("HTTP/1.1 ", 0), 0u);
        EXPECT_EQ(client.Body()[client.BodyLength()], '\0');
    }
}

// The faults behind these paths are set by the test run (see .ci/windows-test).
INSTANTIATE_TEST_SUITE_P(
    Table, HttpResponses,
    ::testing::Values(
        ResponseCase{"NotFoundIsNoFailure", u"t/404", 0, 404, 4, 0},
        ResponseCase{"RedirectIsNotFollowed", u"t/302", 0, 302, 0, 0},
        ResponseCase{"ExactlyTheDefaultLimit", u"t/exact-1m", 0, 200, 1048576, 0},
        ResponseCase{"OneByteOverTheLimit", u"t/over-1m", HTTPC_E_READ, 200, 0, 111},
        // The service streams for 20 s; reading ends at the first chunk past the limit (WinINet may still
        // drain the rest of the answer when the handle closes).
        ResponseCase{"EndlessBodyStopsAtTheLimit", u"t/endless", HTTPC_E_READ, 200, 0, 111},
        // A body never silent for a second, yet slower than the whole exchange may take (108 s): given up
        // at the exchange's 30 s.
        ResponseCase{"TricklingBodyOutlastsTheExchangeLimit", u"t/trickle", HTTPC_E_READ, 200, 0, 0},
        ResponseCase{"LengthNotANumberCountsAsZero", u"t/len-nan", HTTPC_E_READ, 200, 0, 111},
        ResponseCase{"HeaderBlockOfManyLinesTooLarge", u"t/big-head", HTTPC_E_HEADERS, 200, 0, 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(HttpClientWinInet, AccountNameArrivesAsUtf8) {
    CHttpClient client(u"QnTest/1.0");
    ASSERT_EQ(client.Request(true, u"GET", host_.c_str(), u"api/v1/app/my?fields=-*,name", u"Authorization: Bearer dev-token\r\n",
                             u"", 0),
              0u);
    EXPECT_EQ(client.StatusCode(), 200);
    EXPECT_NE(std::string(client.Body(), client.BodyLength()).find(u8"개발 계정"), std::string::npos);
}

TEST_F(HttpClientWinInet, AbsentArgumentsFailBeforeAnythingIsSent) {
    CHttpClient client;
    EXPECT_EQ(client.Request(true, nullptr, host_.c_str(), u"x", u"", u"", 0), HTTPC_E_ARGUMENT);
    EXPECT_EQ(client.Request(true, u"GET", host_.c_str(), u"x", nullptr, u"", 0), HTTPC_E_ARGUMENT);
    EXPECT_EQ(client.ErrorDetail(), 160u);
    EXPECT_EQ(client.StatusCode(), 200); // no response yet
}

// The agent is a header line too: one that would add lines of its own is refused before anything is sent.
TEST_F(HttpClientWinInet, AgentWithLineBreaksIsRefused) {
    CHttpClient client(u"QnTest/1.0\r\nCookie: session=stolen");
    EXPECT_EQ(client.Request(true, u"GET", host_.c_str(), u"t/404", u"", u"", 0), HTTPC_E_ADD_HEADERS);
    EXPECT_EQ(client.Body(), nullptr);
    EXPECT_EQ(client.StatusCode(), 200); // no response
}

TEST_F(HttpClientWinInet, RefusedConnectionFailsTheSend) {
    // A port that was free a moment ago.
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    int len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    closesocket(s);
    const std::u16string host = u"localhost:" + platform::Utf8ToUtf16(std::to_string(ntohs(addr.sin_port)));
    CHttpClient client;
    EXPECT_EQ(client.Request(true, u"GET", host.c_str(), u"x", u"", u"", 0), HTTPC_E_SEND);
    EXPECT_EQ(client.Body(), nullptr);
}

// Windows and Wine both refuse the untrusted CA (Wine reports it as error 12057, Windows as 12045; either
// way the send fails).
TEST_F(HttpClientWinInet, UntrustedCertificateFailsTheSend) {
    const std::u16string untrusted = Env("QN_HTTPS_UNTRUSTED_HOST");
    if (untrusted.empty()) GTEST_SKIP() << "QN_HTTPS_UNTRUSTED_HOST not set";
    CHttpClient client;
    EXPECT_EQ(client.Request(true, u"GET", untrusted.c_str(), u"t/404", u"", u"", 0), HTTPC_E_SEND);
}

} // namespace
