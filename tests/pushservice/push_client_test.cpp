// The push-client protocol against the real local push service, with the development player module
// supplying the user agent and the header block. Every exchange is checked in the service's request log.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <json/json.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>

#include "platform/text.h"
#include "pushservice/push_client.h"
#include "support/peers.h"
#include "platform/window_system.h"

using namespace qntest;

// A failure in the tests' messages, by its one text.
void PrintTo(const PushServiceError& error, std::ostream* os) { *os << PushServiceErrorText(error); }

namespace {

using Kind = PushServiceError::Kind;
using Outcome = std::optional<PushServiceError>; // nothing: the call did what it says

// The detail defaults to 0, so a row that names no detail also claims that the client reported
// none. The status stays 0 because a failed transfer is judged by its code, not by an answer.
PushServiceError Transport(std::uint32_t code, std::uint32_t detail = 0) { return {Kind::Transport, {code, detail}, 0}; }
PushServiceError Status(int status) { return {Kind::Status, {}, status}; }
// The status belongs to the error even though the answer's content was the trouble. It defaults to
// 200 because the rows that expect this kind get an otherwise successful answer.
PushServiceError Unreadable(int status = 200) { return {Kind::UnreadableAnswer, {}, status}; }
const PushServiceError kNoPlayer{Kind::NoPlayer, {}, 0};

const std::string kDevice = "v1_00112233445566778899AABBCCDDEEFF_x64";
const std::string kAgent = "QuorPlayer64/1.0 (development player; test)";
// Must stay below kDevice: objects at namespace scope in one source file are initialised in the
// order of their definitions, and this one copies the text of kDevice.
const std::string kUpdatePath = "/api/v1/app/pushclients/" + kDevice + "@windows";

// Widens byte by byte, which is right for ASCII alone. A UTF-8 character of three bytes would
// become three separate units, so text such as the Korean names goes through platform::Utf8ToUtf16
// instead.
std::u16string U16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Linux has no Windows version: the record says "0.0", never the kernel's release.
const std::string kPlatformVersion = "0.0";

// Bodies are compared as whole strings, so member order, spaces and line breaks are part of the
// expectation. The identifier goes in twice, as deviceId and pushToken, and is not escaped: pass
// only identifiers without quotes, backslashes or control characters.
std::string RegisterBody(const std::string& id) {
    return "{\n\"platform\": \"windows\",\n\"deviceId\": \"" + id + "\",\n\"pushToken\": \"" + id +
           "\",\n\"canTakeEventPush\": true,\n\"canTakeBroadcastingPush\": true,\n\"platformVersion\": \"" +
           kPlatformVersion + "\"\n}\n";
}
std::string UpdateBody(const std::string& id) {
    return "{\n\"pushToken\": \"" + id + "\",\n\"canTakeEventPush\": true,\n\"canTakeBroadcastingPush\": true\n}\n";
}
const std::string kReleaseBody = "{\n\"canTakeEventPush\": false,\n\"canTakeBroadcastingPush\": false\n}\n";

std::string JsonText(const std::string& s) {
    Json::StreamWriterBuilder b;
    b["emitUTF8"] = true;
    return Json::writeString(b, Json::Value(s));
}

// Gives nothing on a syntax error and drops the parser's message. A root that is an array or a
// plain value still parses, so callers that need an object have to check for it.
std::optional<Json::Value> ParseJson(const std::string& text) {
    Json::CharReaderBuilder b;
    Json::Value v;
    std::string errors;
    std::istringstream in(text);
    if (!Json::parseFromStream(b, in, &v, &errors)) return std::nullopt;
    return v;
}

// The development player module, loaded once per process; each test gets a fresh instance with its config.
GetPlayerFunctionsFn PlayerEntry() {
    // The static is initialised by the first call and keeps its result, a null one included: a
    // load that failed is not tried again. The module is not closed, so the function pointer stays
    // valid until the process ends.
    static GetPlayerFunctionsFn entry = [] {
        // Despite its .dll ending the module is opened with dlopen, so it has to be a native
        // shared object. RTLD_NOW makes an unresolved function fail here and not in the middle of
        // a later call.
        void* module = dlopen((DevPlayerDir() + "/QuorPlayer64.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
        return module ? reinterpret_cast<GetPlayerFunctionsFn>(dlsym(module, "GetPlayerFunctions")) : nullptr;
    }();
    return entry;
}

// Gives each test its own service, directories and, on request, player. The client is built late,
// from whatever the fields hold at the first Client() call, so a test first calls StartPlayer,
// changes settings_, deviceId_ or initial_ and sets the faults, and only then uses Client(). What
// was sent is read back afterwards from the service's log and the player's call log.
class PushClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        peer_ = PushServicePeer::Start();
        // A fatal failure in SetUp keeps the test body from running, which is why the tests use
        // peer_ without checking it.
        ASSERT_TRUE(peer_);
        settings_ = {peer_->host(), peer_->caFile()};
    }
    void TearDown() override {
        // The client was given the player's pointer, so it goes first; the player's reference is
        // released after that.
        client_.reset();
        if (player_) player_->Release();
    }

    // The client of the test's settings, player and identity, made at its first use; a test that sets
    // `initial_` again discards it (client_.reset()) to start from that state.
    PushServiceClient& Client() {
        // Passes player_ as it is at this moment, which is null when StartPlayer has not run. The
        // tests without a player rely on that.
        if (!client_) client_.emplace(settings_, player_, deviceId_, kPlatformText, initial_);
        return *client_;
    }

    // Loads the player with these config members (JSON object members, without braces).
    void StartPlayer(const std::string& members = "") {
        // Extra members follow the two fixed ones after a comma. With "nullKinds": [1] the config
        // ends in , "nullKinds": [1]} and without members it closes right after userAgent, so no
        // stray comma is left.
        const std::string config = "{\"deviceId10\": " + JsonText(kDevice) + ", \"userAgent\": " + JsonText(kAgent) +
                                   (members.empty() ? "" : ", " + members) + "}";
        ASSERT_TRUE(WriteFile(dir_ / "player.json", config));
        // The three variables are scoped to this method, so the player has to be created before it
        // returns. Moving the PlayerEntry() call out of their scope would create it without this
        // test's config and log paths.
        ScopedEnv configEnv("QN_DEVPLAYER_CONFIG", dir_ / "player.json");
        ScopedEnv logEnv("QN_DEVPLAYER_LOG", dir_ / "player.calls.jsonl");
        ScopedEnv controlEnv("QN_DEVPLAYER_CONTROL", std::nullopt);
        ASSERT_NE(PlayerEntry(), nullptr) << dlerror();
        IPlayerFunctions* functions = nullptr;
        PlayerEntry()(PLAYER_INTERFACE_CODE, &functions);
        // The entry's return value is not looked at; a pointer that is still null is the sign of
        // failure. player_ is assigned only after this check, so TearDown releases nothing that
        // was never handed out.
        ASSERT_NE(functions, nullptr);
        player_ = functions;
    }

    // The GetText calls the player received, as (kind, extra).
    std::vector<std::pair<int, std::string>> PlayerTextCalls() {
        std::vector<std::pair<int, std::string>> out;
        for (const auto& line : ReadLines(dir_ / "player.calls.jsonl")) {
            // Lines that do not parse and calls other than GetText are skipped; the rest keep
            // their order in the log, which the comparisons depend on.
            auto v = ParseJson(line);
            if (v && (*v)["call"].asString() == "GetText") out.emplace_back((*v)["kind"].asInt(), (*v)["extra"].asString());
        }
        return out;
    }

    // Turns each request into "METHOD target", the same form as kRegister and kUpdate, so a whole
    // run can be compared at once for order, number and destination.
    static std::vector<std::string> Exchanges(const std::vector<LoggedRequest>& requests) {
        std::vector<std::string> out;
        for (const auto& r : requests) out.push_back(r.method + " " + r.target);
        return out;
    }

    IsolatedHome home_;
    TempDir dir_;
    std::unique_ptr<PushServicePeer> peer_;
    PushServiceSettings settings_;
    // Holds the one reference that TearDown releases. A test that sets it to null for a while has
    // to put it back before it ends.
    IPlayerFunctions* player_ = nullptr;
    // The identity handed to the client. It is separate from the deviceId10 in the player's
    // config, so a test that wants another local identity has to set this field.
    std::u16string deviceId_ = U16(kDevice);
    PushClientState initial_;
    std::optional<PushServiceClient> client_;
};

const std::string kRegister = "POST /api/v1/app/pushclients";
const std::string kUpdate = "PUT " + kUpdatePath;

// ---------------------------------------------------------------------------------------------------

struct UpdateCase {
    // One row: what the service holds and how it misbehaves, then the exchanges expected in order,
    // the result of Update and the identity left in the client's state.
    const char* name;
    std::string records;             // the service's records before the pass (JSON object), empty: none
    std::string faults;              // JSON list
    std::vector<std::string> exchanges;
    Outcome result;
    std::string registeredDeviceId;
    std::string registeredPlatform;
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name
// instead of the bytes of the struct.
void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class UpdatePushClientCases : public PushClientTest, public ::testing::WithParamInterface<UpdateCase> {};

// In these rows a pass sends a PUT, and ends there if deviceId and platform are both known.
// Otherwise it sends a POST and goes round once more, so the longest pass is PUT, POST, PUT, POST.
// The result depends on the deviceId: with one and no platform the pass still succeeds, though it
// registers both times.
TEST_P(UpdatePushClientCases, Table) {
    const UpdateCase& c = GetParam();
    StartPlayer();
    // Records and faults have to be in place before Client().Update() sends its first request. An
    // empty string leaves the service as it started.
    if (!c.records.empty()) {
        ASSERT_TRUE(peer_->SetRecords(c.records));
    }
    if (!c.faults.empty()) {
        ASSERT_TRUE(peer_->SetFaults(c.faults));
    }

    EXPECT_EQ(Client().Update(), c.result);
    EXPECT_EQ(Client().State().registeredDeviceId, platform::Utf8ToUtf16(c.registeredDeviceId));
    EXPECT_EQ(Client().State().registeredPlatform, platform::Utf8ToUtf16(c.registeredPlatform));

    // The service logs a request even when it closes the connection without an answer, so failed
    // attempts show up here as well.
    const auto requests = peer_->Requests();
    EXPECT_EQ(Exchanges(requests), c.exchanges);
    for (const auto& r : requests) {
        // Comparing with a list of one value also catches a header that was sent twice, which a
        // search for the value would miss.
        EXPECT_EQ(r.Header("User-Agent"), std::vector<std::string>{kAgent});
        EXPECT_EQ(r.Header("Authorization"), std::vector<std::string>{"Bearer dev-token"});
        EXPECT_EQ(r.Header("Content-Type"), std::vector<std::string>{"application/json"});
        // A pass sends just two kinds of body: the short one with PUT and the full record with
        // POST.
        EXPECT_EQ(r.body, r.method == "PUT" ? UpdateBody(kDevice) : RegisterBody(kDevice)) << r.method;
    }
}

// The key is the identifier, an @ and the platform, as in the update path. With this record
// present the first PUT finds its target and the pass ends after one exchange.
const std::string kKnownRecord = "{\"" + kDevice + "@windows\": {\"deviceId\": \"" + kDevice +
                                 "\", \"platform\": \"windows\"}}";

// A fault without a count hits each matching request, so both PUTs of a pass get it; "count": 1
// uses it up. In MembersAddUpOverBothAttempts the first PUT brings deviceId "first" and no
// platform, so a POST follows; the second PUT brings platform "second", both are now known, and
// the pass ends after three exchanges.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdatePushClientCases,
    ::testing::Values(
        UpdateCase{"UnknownRecordIsCreatedThenUpdated", "", "", {kUpdate, kRegister, kUpdate}, std::nullopt, kDevice, "windows"},
        UpdateCase{"KnownRecordIsUpdatedOnce", kKnownRecord, "", {kUpdate}, std::nullopt, kDevice, "windows"},
        UpdateCase{"NotFoundWithBothMembersCounts", "",
                   R"([{"method": "PUT", "status": 404, "body": "{\"deviceId\": \"srv-id\", \"platform\": \"srv\"}"}])",
                   {kUpdate}, std::nullopt, "srv-id", "srv"},
        UpdateCase{"ReportedIdentityIsTakenAsGiven", kKnownRecord,
                   R"([{"method": "PUT", "body": "{\"deviceId\": \"장치-1\", \"platform\": \"linux\", \"x\": 1}"}])",
                   {kUpdate}, std::nullopt, "장치-1", "linux"},
        UpdateCase{"DeviceIdAsNumberIsIgnored", "",
                   R"([{"method": "PUT", "body": "{\"deviceId\": 12, \"platform\": \"windows\"}"}])",
                   {kUpdate, kRegister, kUpdate, kRegister}, Unreadable(), "", "windows"},
        UpdateCase{"DeviceIdWithoutPlatformStillRegisters", "",
                   R"([{"method": "PUT", "body": "{\"deviceId\": \"only-id\"}"}])",
                   {kUpdate, kRegister, kUpdate, kRegister}, std::nullopt, "only-id", ""},
        UpdateCase{"MembersAddUpOverBothAttempts", "",
                   R"([{"method": "PUT", "count": 1, "body": "{\"deviceId\": \"first\"}"},
                       {"method": "PUT", "count": 1, "body": "{\"platform\": \"second\"}"}])",
                   {kUpdate, kRegister, kUpdate}, std::nullopt, "first", "second"},
        UpdateCase{"BodyThatIsNoJson", "", R"([{"method": "PUT", "body": "deviceId=a&platform=b"}])",
                   {kUpdate, kRegister, kUpdate, kRegister}, Unreadable(), "", ""},
        UpdateCase{"RootThatIsNoObject", "", R"([{"method": "PUT", "body": "[\"deviceId\", \"platform\"]"}])",
                   {kUpdate, kRegister, kUpdate, kRegister}, Unreadable(), "", ""},
        UpdateCase{"MembersInATransferFailureDoNotCount", kKnownRecord,
                   R"([{"method": "PUT", "close": "mid_body"}])", {kUpdate, kRegister, kUpdate, kRegister},
                   Transport(HTTPC_E_READ), "", ""},
        UpdateCase{"ServiceErrorWithoutMembers", kKnownRecord, R"([{"method": "PUT", "status": 503, "body": "{}"}])",
                   {kUpdate, kRegister, kUpdate, kRegister}, Status(503), "", ""},
        UpdateCase{"ServiceAnswersNothing", "", R"([{"close": "before_response"}])",
                   {kUpdate, kRegister, kUpdate, kRegister}, Transport(HTTPC_E_SEND), "", ""}),
    [](const ::testing::TestParamInfo<UpdateCase>& info) { return std::string(info.param.name); });

TEST_F(PushClientTest, UnreachableServiceLeavesTheStateUnregistered) {
    StartPlayer();
    // Both values are set before the first Client() call. Nothing answers in this test, so they
    // can only disappear if Update itself drops the old registration.
    initial_.registeredDeviceId = u"stale";
    client_.reset();
    initial_.registeredPlatform = u"stale";
    client_.reset();
    // The port has to be read while the peer still exists; peer_ is null after the reset below.
    const int port = peer_->port();
    ASSERT_TRUE(peer_->SetFaults("[]"));
    peer_.reset(); // the service is gone: every attempt is refused
    settings_.host = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(Client().Update(), Transport(HTTPC_E_SEND));
    EXPECT_TRUE(Client().State().registeredDeviceId.empty());
    EXPECT_TRUE(Client().State().registeredPlatform.empty());
    // Agent and header block were asked for in every exchange: PUT, POST, PUT, POST.
    const std::vector<std::pair<int, std::string>> perExchange = {{0, ""}, {1, "Content-Type: application/json\r\n"}};
    // Four exchanges with two GetText calls each make eight entries: kind 0, then kind 1 with the
    // Content-Type line as its extra text.
    std::vector<std::pair<int, std::string>> expected;
    for (int i = 0; i < 4; ++i) expected.insert(expected.end(), perExchange.begin(), perExchange.end());
    auto calls = PlayerTextCalls();
    // Kinds from 10 up are not among the two calls made for each exchange, so they are taken out
    // before the comparison.
    calls.erase(std::remove_if(calls.begin(), calls.end(), [](const auto& c) { return c.first >= 10; }), calls.end());
    EXPECT_EQ(calls, expected);
}

// The service's record follows the protocol: created, updated, switched off, ended.
TEST_F(PushClientTest, RecordLifeOnTheService) {
    StartPlayer();
    ASSERT_EQ(Client().Update(), std::nullopt);
    auto records = ParseJson(*peer_->Records());
    ASSERT_TRUE(records);
    // A copy, not a reference: records is assigned again below, which would leave a reference
    // pointing into the replaced value.
    const Json::Value record = (*records)[kDevice + "@windows"];
    EXPECT_EQ(record["pushToken"].asString(), kDevice);
    EXPECT_EQ(record["platformVersion"].asString(), kPlatformVersion);
    EXPECT_TRUE(record["canTakeEventPush"].asBool());

    // Release keeps the record and turns both flags off; it is Logout that makes the service
    // remove it.
    EXPECT_EQ(Client().Release(), std::nullopt);
    records = ParseJson(*peer_->Records());
    EXPECT_FALSE((*records)[kDevice + "@windows"]["canTakeEventPush"].asBool());
    EXPECT_FALSE((*records)[kDevice + "@windows"]["canTakeBroadcastingPush"].asBool());

    EXPECT_EQ(Client().Logout(), std::nullopt);
    records = ParseJson(*peer_->Records());
    EXPECT_FALSE(records->isMember(kDevice + "@windows"));
    // Five exchanges: three from Update, because the service did not know the device, then one
    // each from Release and Logout.
    EXPECT_EQ(Exchanges(peer_->Requests()),
              (std::vector<std::string>{kUpdate, kRegister, kUpdate, "PUT " + kUpdatePath,
                                        "POST " + kUpdatePath + "/logout"}));
}

// ---------------------------------------------------------------------------------------------------

struct NameCase {
    // before is the user name the client starts with and after the one it must hold at the end.
    // They are equal in the rows where the answer brings no usable name.
    const char* name;
    std::string playerHeaders; // config "headers"
    std::string faults;
    std::string before;
    std::string after;
    Outcome result;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class FetchUserNameCases : public PushClientTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(FetchUserNameCases, Table) {
    const NameCase& c = GetParam();
    // The header block contains line breaks, which may not stand raw inside a JSON string.
    // JsonText escapes them, and the player gets them back when it reads the config.
    StartPlayer("\"headers\": " + JsonText(c.playerHeaders));
    if (!c.faults.empty()) {
        ASSERT_TRUE(peer_->SetFaults(c.faults));
    }
    initial_.userName = platform::Utf8ToUtf16(c.before);
    client_.reset();
    EXPECT_EQ(Client().FetchUserName(), c.result);
    EXPECT_EQ(platform::Utf16ToUtf8(Client().State().userName), c.after);
    const auto requests = peer_->Requests();
    // Exactly one request, in the failing rows too: unlike Update, this call makes no second
    // attempt.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/v1/app/my?fields=-*,name");
    EXPECT_EQ(requests[0].body, "");
    // A GET without a body carries no Content-Length at all, whereas the logout's empty POST sends
    // a length of 0.
    EXPECT_TRUE(requests[0].Header("Content-Length").empty());
    EXPECT_TRUE(requests[0].Header("Content-Type").empty());
    EXPECT_EQ(requests[0].Header("User-Agent"), std::vector<std::string>{kAgent});
    // The extra text for kind 1 is empty here because there is no body to describe; the exchanges
    // with a JSON body pass the Content-Type line instead.
    EXPECT_EQ(PlayerTextCalls(), (std::vector<std::pair<int, std::string>>{{0, ""}, {1, ""}}));
}

// What counts is a complete answer with a name that is a string, not the status: a 500 with a name
// succeeds and replaces the old one, while a 401 without a name returns Status(401) and keeps it.
// An answer cut short or over the size limit changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, FetchUserNameCases,
    ::testing::Values(
        NameCase{"NameOfTheLoggedInAccount", "Authorization: Bearer dev-token\r\n", "", "", "개발 계정", std::nullopt},
        NameCase{"WithoutTheAuthorisationTheNameStays", "", "", "예전 이름", "예전 이름", Status(401)},
        NameCase{"NameThatIsNoString", "Authorization: Bearer dev-token\r\n",
                 R"([{"body": "{\"name\": 5}"}])", "old", "old", Unreadable()},
        NameCase{"NameOfAnAnswerCutShortDoesNotCount", "Authorization: Bearer dev-token\r\n",
                 R"([{"close": "mid_body"}])", "old", "old", Transport(HTTPC_E_READ)},
        NameCase{"AnswerOverTheBodyLimit", "Authorization: Bearer dev-token\r\n",
                 R"([{"body_bytes": 1100000}])", "old", "old",
                 Transport(HTTPC_E_READ, HTTPC_DETAIL_BUFFER_OVERFLOW)},
        NameCase{"NameInAnErrorAnswerCounts", "Authorization: Bearer dev-token\r\n",
                 R"([{"status": 500, "body": "{\"name\": \"오류 중 이름\"}"}])", "old", "오류 중 이름", std::nullopt},
        NameCase{"NameUpToTheFirstNul", "Authorization: Bearer dev-token\r\n",
                 R"([{"body_b64": "eyJuYW1lIjogImEifQAgZ2FyYmFnZQ=="}])", "", "a", std::nullopt}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------

struct LogoutCase {
    const char* name;
    bool player;
    std::string registeredDeviceId, registeredPlatform;
    std::optional<std::string> target;   // the logout request, or none
    // False only where the player is missing: that call ends before a request and must leave the
    // registration as it was.
    bool stateCleared;                    // registeredDeviceId and registeredPlatform emptied
    Outcome result;
};

void PrintTo(const LogoutCase& c, std::ostream* os) { *os << c.name; }

class LogoutPushClientCases : public PushClientTest, public ::testing::WithParamInterface<LogoutCase> {};

TEST_P(LogoutPushClientCases, Table) {
    const LogoutCase& c = GetParam();
    if (c.player) StartPlayer();
    initial_.registeredDeviceId = platform::Utf8ToUtf16(c.registeredDeviceId);
    client_.reset();
    initial_.registeredPlatform = platform::Utf8ToUtf16(c.registeredPlatform);
    client_.reset();
    initial_.userName = u"사용자";
    client_.reset();
    EXPECT_EQ(Client().Logout(), c.result);
    // Holds for each row, also without a player, where the registration itself stays.
    EXPECT_TRUE(Client().State().userName.empty());
    // A field that started empty is empty afterwards in any case, so the row's flag decides only
    // for the others. Without a player, "srv-id" gives false || false, so the value must still be
    // there.
    EXPECT_EQ(Client().State().registeredDeviceId.empty(), c.stateCleared || c.registeredDeviceId.empty());
    EXPECT_EQ(Client().State().registeredPlatform.empty(), c.stateCleared || c.registeredPlatform.empty());
    const auto requests = peer_->Requests();
    // Nothing may have been sent, and the checks below index the first request, so the test has to
    // stop here.
    if (!c.target) {
        EXPECT_TRUE(requests.empty());
        return;
    }
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, *c.target);
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[0].Header("Content-Length"), std::vector<std::string>{"0"});
    EXPECT_TRUE(requests[0].Header("Content-Type").empty());
    // StartPlayer was given no headers member, so this value comes from the player module's own
    // default block.
    EXPECT_EQ(requests[0].Header("Authorization"), std::vector<std::string>{"Bearer dev-token"});
}

// The path is built from the identity the service reported, not from the local one: "srv-id" and
// "srvplat" give srv-id@srvplat. An empty platform still sends the request, with nothing after the
// @, but without any registration there is no request.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogoutPushClientCases,
    ::testing::Values(
        LogoutCase{"PathFromTheReportedIdentity", true, "srv-id", "srvplat",
                   std::string("/api/v1/app/pushclients/srv-id@srvplat/logout"), true, Status(404)},
        LogoutCase{"ReportedWithoutPlatform", true, "srv-id", "", std::string("/api/v1/app/pushclients/srv-id@/logout"),
                   true, Status(404)},
        // The service ends no record here (404); the local state is cleared all the same.
        LogoutCase{"UnknownToTheServiceStillClears", true, kDevice, "windows",
                   "/api/v1/app/pushclients/" + kDevice + "@windows/logout", true, Status(404)},
        LogoutCase{"WhileUnregisteredNothingIsSent", true, "", "", std::nullopt, true, std::nullopt},
        LogoutCase{"WithoutPlayerNothingIsSent", false, "srv-id", "srvplat", std::nullopt, false, kNoPlayer}),
    [](const ::testing::TestParamInfo<LogoutCase>& info) { return std::string(info.param.name); });

// The state is cleared even if no answer came back. The single logged request shows that a failed
// logout is not repeated.
TEST_F(PushClientTest, LogoutAfterAFailedRequestClearsTheState) {
    StartPlayer();
    ASSERT_TRUE(peer_->SetFaults(R"([{"close": "before_response"}])"));
    initial_.registeredDeviceId = u"srv-id";
    client_.reset();
    initial_.registeredPlatform = u"srvplat";
    client_.reset();
    EXPECT_EQ(Client().Logout(), Transport(HTTPC_E_SEND));
    EXPECT_TRUE(Client().State().registeredDeviceId.empty());
    EXPECT_TRUE(Client().State().registeredPlatform.empty());
    EXPECT_EQ(peer_->Requests().size(), 1u);
}

// ---------------------------------------------------------------------------------------------------

TEST_F(PushClientTest, ReleaseWithoutPlayerHasNoAgentAndNoExtraHeaders) {
    EXPECT_EQ(Client().Release(), Status(404)) << "the service has no record of the device";
    const auto requests = peer_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    const LoggedRequest& r = requests[0];
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.target, kUpdatePath);
    EXPECT_EQ(r.body, kReleaseBody);
    EXPECT_TRUE(r.Header("User-Agent").empty());
    EXPECT_TRUE(r.Header("Authorization").empty());
    EXPECT_TRUE(r.Header("Content-Type").empty());
    // Only what the client itself always sends.
    std::vector<std::string> names;
    // The list holds each header in the order it was logged, so an added, missing or moved header
    // fails the comparison.
    for (const auto& [n, v] : r.headers) names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Accept", "Content-Length"}));
}

TEST_F(PushClientTest, ReleaseGoesToTheLocalIdentityWhateverTheRegistration) {
    StartPlayer();
    // Differs from both kDevice and the registered "srv-id", so the target shows which identity
    // the client used. In the logout it is the registered one that forms the path.
    deviceId_ = u"v1_FFEEDDCCBBAA99887766554433221100_x64";
    initial_.registeredDeviceId = u"srv-id";
    client_.reset();
    initial_.registeredPlatform = u"srvplat";
    client_.reset();
    Client().Release();
    const auto requests = peer_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/v1/app/pushclients/v1_FFEEDDCCBBAA99887766554433221100_x64@windows");
    EXPECT_EQ(requests[0].body, kReleaseBody);
    EXPECT_EQ(requests[0].Header("User-Agent"), std::vector<std::string>{kAgent});
    EXPECT_EQ(requests[0].Header("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(PlayerTextCalls(),
              (std::vector<std::pair<int, std::string>>{{0, ""}, {1, "Content-Type: application/json\r\n"}}));
}

// The player's header block reaches the service exactly as the player gave it, in every exchange.
TEST_F(PushClientTest, HeaderBlockFromThePlayerArrivesUnchanged) {
    const std::string block = "Authorization: Bearer dev-token\r\nX-Player-Session: s=1; q=\"a b\"\r\nX-Trace: 7\r\n";
    StartPlayer("\"headers\": " + JsonText(block));
    ASSERT_EQ(Client().Update(), std::nullopt);
    Client().FetchUserName();
    Client().Release();
    Client().Logout();
    const auto requests = peer_->Requests();
    // Update makes three requests, and FetchUserName, Release and Logout one each.
    ASSERT_EQ(requests.size(), 6u);
    for (const auto& r : requests) {
        const bool json = !r.body.empty();
        // The leading line break ties the block to the start of a header line, and the search
        // takes it as one piece: a header put in between, reordered or rewritten breaks the match.
        // Requests with a body must have the Content-Type line directly after it.
        const std::string expected = "\r\n" + block + (json ? "Content-Type: application/json\r\n" : "");
        EXPECT_NE(r.head.find(expected), std::string::npos) << r.method << " " << r.target << "\n" << r.head;
    }
}

// A header block that the player does not give: the exchanges that need it send nothing, the others go
// out without extra headers.
TEST_F(PushClientTest, NullHeaderBlock) {
    // Makes the player answer kind 1, the header block, with null. PUT in Update, the name request
    // and the logout then end locally with an argument error, while the registration POST and the
    // release still go out.
    StartPlayer("\"nullKinds\": [1]");
    initial_.userName = u"kept";
    client_.reset();
    // PUT refused locally, POST sent, PUT refused, POST sent
    EXPECT_EQ(Client().Update(), Transport(HTTPC_E_ARGUMENT, HTTPC_DETAIL_BAD_ARGUMENTS));
    EXPECT_EQ(Client().FetchUserName(), Transport(HTTPC_E_ARGUMENT, HTTPC_DETAIL_BAD_ARGUMENTS));
    EXPECT_EQ(Client().State().userName, u"kept");
    Client().Release();
    const auto requests = peer_->Requests();
    // Two POSTs from Update and one PUT from Release; the two refused PUTs and the name request
    // never reached the service.
    EXPECT_EQ(Exchanges(requests), (std::vector<std::string>{kRegister, kRegister, "PUT " + kUpdatePath}));
    for (const auto& r : requests) {
        EXPECT_TRUE(r.Header("Authorization").empty());
        EXPECT_TRUE(r.Header("Content-Type").empty());
        EXPECT_EQ(r.Header("User-Agent"), std::vector<std::string>{kAgent});
    }
    initial_.registeredDeviceId = u"id";
    client_.reset();
    initial_.registeredPlatform = u"p";
    client_.reset();
    Client().Logout();
    // Still three, so the logout was refused before sending, yet the registration is cleared as
    // after a request that failed.
    EXPECT_EQ(peer_->Requests().size(), 3u);
    EXPECT_TRUE(Client().State().registeredDeviceId.empty());
}

// Each call's failure as it returns it, and the journal's line of the exchange in the error's own words;
// an answer that is only unreadable, and a call that sends nothing, leave no line.
TEST_F(PushClientTest, FailuresReturnedAreTheJournalsWords) {
    using Call = Outcome (PushServiceClient::*)();
    struct Case {
        const char* name;
        // A pointer to member, so one loop can drive calls that take no arguments and return an
        // Outcome.
        Call call;
        const char* exchange; // the exchange's name in the journal
        bool registered;      // the client starts with a registration
        bool player;
        std::string faults;
        PushServiceError expected;
        bool journalled;
    } cases[] = {
        {"registration refused", &PushServiceClient::Register, "push client registration", false, true,
         R"([{"close": "before_response"}])", Transport(HTTPC_E_SEND), true},
        {"registration answered 503", &PushServiceClient::Register, "push client registration", false, true,
         R"([{"status": 503}])", Status(503), true},
        {"name cut short", &PushServiceClient::FetchUserName, "user name request", false, true,
         R"([{"close": "mid_body"}])", Transport(HTTPC_E_READ), true},
        {"name over the body limit", &PushServiceClient::FetchUserName, "user name request", false, true,
         R"([{"body_bytes": 1100000}])", Transport(HTTPC_E_READ, HTTPC_DETAIL_BUFFER_OVERFLOW), true},
        {"name unreadable", &PushServiceClient::FetchUserName, "user name request", false, true,
         R"([{"body": "name=x"}])", Unreadable(), false},
        {"logout answered 500", &PushServiceClient::Logout, "push client logout", true, true,
         R"([{"status": 500}])", Status(500), true},
        {"logout without player", &PushServiceClient::Logout, "push client logout", true, false, "", kNoPlayer, false},
        {"release refused", &PushServiceClient::Release, "push client release", false, false,
         R"([{"close": "before_response"}])", Transport(HTTPC_E_SEND), true},
    };
    StartPlayer();
    // Some cases set player_ to null. The pointer is kept here so that later cases can use the
    // same player and TearDown can release it.
    IPlayerFunctions* const player = player_;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The service is shared by the cases, so one without faults sends an empty list to remove
        // those of the case before.
        ASSERT_TRUE(peer_->SetFaults(c.faults.empty() ? "[]" : c.faults));
        player_ = c.player ? player : nullptr;
        initial_ = {};
        if (c.registered) initial_ = {u"srv-id", u"srvplat", u"", false};
        // Comes after player_ and initial_ are set, so the next Client() call builds a client with
        // this case's values and none of the previous case's state.
        client_.reset();
        ::testing::internal::CaptureStderr();
        const Outcome outcome = (Client().*c.call)();
        const std::string journal = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(outcome, c.expected);
        const std::string line = std::string(c.exchange) + " failed: " + PushServiceErrorText(c.expected);
        EXPECT_EQ(journal.find(line) != std::string::npos, c.journalled) << line << "\n" << journal;
        // Looks for the exchange's failure line with no regard to its wording. For a case that
        // must leave no line, this also catches one whose text differs from the expected error.
        EXPECT_EQ(journal.find(std::string(c.exchange) + " failed") != std::string::npos, c.journalled) << journal;
    }
    player_ = player;
}

// An identifier from the player that holds JSON syntax stays one string value of the body.
TEST_F(PushClientTest, IdentifierCannotRewriteTheBody) {
    // Closes the string early and goes on with members of its own, one of which would turn
    // canTakeEventPush off. The backslash, line break and control character at the end cover the
    // other kinds of escape.
    const std::string evil = "x\", \"canTakeEventPush\": false, \"y\": \"\\\n\x01";
    StartPlayer("\"deviceId10\": " + JsonText(evil));
    deviceId_ = platform::Utf8ToUtf16(evil);
    // The service keys its record by the identifier too, so the pass ends in PUT, POST, PUT.
    EXPECT_EQ(Client().Update(), std::nullopt);
    EXPECT_EQ(platform::Utf16ToUtf8(Client().State().registeredDeviceId), evil);
    const auto requests = peer_->Requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
        auto body = ParseJson(r.body);
        ASSERT_TRUE(body && body->isObject()) << r.body;
        EXPECT_EQ((*body)["pushToken"].asString(), evil);
        EXPECT_TRUE((*body)["canTakeEventPush"].asBool());
        EXPECT_FALSE(body->isMember("y"));
        // Three members in an update and six in a registration, so nothing from the identifier
        // became a member.
        EXPECT_EQ(body->size(), r.method == "PUT" ? 3u : 6u);
    }
    EXPECT_EQ(requests[0].body,
              "{\n\"pushToken\": \"x\\\", \\\"canTakeEventPush\\\": false, \\\"y\\\": \\\"\\\\\\n\\u0001\",\n"
              "\"canTakeEventPush\": true,\n\"canTakeBroadcastingPush\": true\n}\n");
}

} // namespace
