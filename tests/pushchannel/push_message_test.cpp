// Decoding, filtering and showing push payloads, in process, with the development player module as the
// player: what reaches its ShowNotification, what the lists and the duplicate test hold afterwards.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <thread>

#include "app/app_state.h"
#include "device/device_id.h"
#include "platform/system_info.h"
#include "player/click_callback.h"
#include "push_peers.h"
#include "pushchannel/push_channel.h"

using namespace qntest;
using pushtest::DevPlayer;
using pushtest::ParseJson;
using pushtest::Utf8;

namespace {

// The player bounds in the decoding table are written around this version, such as 5.3.99 and
// 5.3.101, so changing it means changing those rows as well.
constexpr int kPlayerVersion[3] = {5, 3, 100};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text is not expanded again. The searched text must not be empty, because an empty one is
    // found at every position and the loop would not end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string VersionText(int a, int b, int c) {
    return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

// Runs payloads through a real PushChannel into the lists of an AppState and, when attached, the
// loaded player module. The members are destroyed in reverse order of declaration: the channel
// goes before the app state whose presenter it was given, and the app state before the player and
// window it points to.
class PushMessageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The device id is cached for the process, so without this a test could see the id that an
        // earlier test left behind instead of one from its own home.
        ResetDeviceIdCacheForTests();
        StartChannel(0);
        // The window has to exist before the player is loaded, because its handle is passed to the
        // load and also stored in the app state for the click texts.
        window_.emplace();
        app_.window = window_->handle();
        Json::Value config;
        config["version"] = Json::Value(Json::arrayValue);
        for (int n : kPlayerVersion) config["version"].append(n);
        std::string error;
        player_ = DevPlayer::Load(dir_, window_->handle(), config, &error);
        // Has to come before the next line, which reads through player_. A fatal failure in SetUp
        // also keeps the test body from running without a player.
        ASSERT_TRUE(player_) << error;
        ASSERT_NE(player_->instance, nullptr);
        AttachPlayer(true);
        // Keeps the tests that show pop-ups from starting a sound. AlarmSoundTable sets its own
        // value for each case.
        app_.notifySound = 0;
    }
    // A channel that is never connected: payloads are handed to it as its delivery callback hands them.
    void StartChannel(std::uint64_t lastMessageId) {
        channel_.reset();
        // The carry is what sets the last id of the new channel, so a table row can start the
        // duplicate test at any value. The lists belong to app_ and outlive the channel, which is
        // why they are cleared separately.
        channel_.emplace(PushChannelSettings{"", 0, app_.settings.liveLinkHost}, app_.presenter, PushChannelCarry{lastMessageId});
    }

    // Both pointers change together, so the app sees either a whole player or none. The module
    // itself stays loaded in player_, so its record of shown notifications can still be read while
    // it is detached, and it can be attached again.
    void AttachPlayer(bool present) {
        app_.playerFunctions = present ? player_->functions : nullptr;
        app_.playerInstance = present ? player_->instance : nullptr;
    }

    // Placeholders of the table: hosts and versions around the current ones.
    std::string Expand(std::string text) const {
        const platform::OsVersion kernel = platform::GetVersionEx();
        text = Replace(text, "${API}", app_.settings.pushApiHost);
        text = Replace(text, "${LIVE}", app_.settings.liveLinkHost);
        text = Replace(text, "${KERNEL_EQ}", VersionText(kernel.major, kernel.minor, kernel.build));
        // For a kernel 6.8.0 the three texts are 6.8.0, 6.8.1 and 5.8.0. The lower one takes from
        // the major number because the build may be 0, and one less would not read as a version.
        text = Replace(text, "${KERNEL_ABOVE}", VersionText(kernel.major, kernel.minor, kernel.build + 1));
        text = Replace(text, "${KERNEL_BELOW}", VersionText(kernel.major - 1, kernel.minor, kernel.build));
        return text;
    }

    std::size_t PendingCount() {
        return app_.notifications.Pending().size();
    }
    // New entries are added at the back, so this is the link of the message shown last. An empty
    // list gives no value, which callers must test before reading it.
    std::optional<PendingLink> LastPending() {
        const std::vector<PendingLink> links = app_.notifications.Pending();
        if (links.empty()) return std::nullopt;
        return links.back();
    }
    void ClearLists() {
        app_.notifications.Clear();
    }

    // The delivery runs to its end on the calling thread, so tests read the lists and the player's
    // record right after it without waiting.
    void Process(const std::string& payload) { channel_->Deliver(payload.data(), payload.size()); }

    // As in the table's own helper, non-empty rootMembers must end with a comma because the type
    // object follows them directly.
    std::string AllPush(const std::string& typeMembers, const std::string& rootMembers = "") {
        return R"({"push_type":"all_push",)" + rootMembers + R"("all_push":{)" + typeMembers + "}}";
    }

    TempDir dir_;
    IsolatedHome home_;
    std::optional<pushtest::RecordingWindow> window_;
    std::optional<DevPlayer> player_;
    AppState app_;
    std::optional<PushChannel> channel_;
};

// The rows are filled by position, so the order of the members matters. A row that only wants to
// switch the player off must still write out both ids and a null expect before it. payloads and
// shown need the same length.
struct DecodeCase {
    const char* name;
    std::vector<std::string> payloads;
    // Per payload: shown through the player (with the player) or put into the recent list (without).
    std::vector<bool> shown;
    // The id the channel starts with before the first payload, and below it the one it must hold
    // after the last. A row that leaves both out checks that a message without an id, or one
    // dropped, leaves 0 at 0.
    std::uint64_t lastIdBefore = 0;
    std::uint64_t lastIdAfter = 0;
    // Fields of the last shown notification that differ from the defaults below; "link" is the link
    // kept in the lists.
    const char* expect = nullptr;
    bool withPlayer = true;
};

// A row states only what differs from this text, so a field that is filled by mistake still shows
// up as a difference. 5000 is the display time expected when the payload gives none that can be
// used.
const char* const kDefaults = R"({"live":false,"title":"","text":"","imageUrl":"","impressionUrl":"",
  "hitUrl":"","cancelUrl":"","showTimeMs":5000,"link":""})";

// Nested(3) is [[[]]]. A level costs two bytes, so a depth of kMaxPushPayloadBytes / 2 - 100 stays
// about 200 bytes under the size limit, which leaves room for the members around it. That payload
// is then dropped for its depth and not for its size.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::vector<DecodeCase> DecodeCases() {
    const std::string T = R"("title":"T")";
    auto all = [](const std::string& type, const std::string& root = "") {
        return R"({"push_type":"all_push",)" + root + R"("all_push":{)" + type + "}}";
    };
    // The value is pasted in as raw JSON, so the caller decides its type: 5 is a number, "8" with
    // its quotes a string. The title makes the message showable, so only the duplicate test can
    // drop it.
    auto id = [&](const std::string& v) { return all(R"("title":"T","uniqMessageId":)" + v); };
    // Puts the time into the root, where it is read. 4294967295 still fits 32 unsigned bits and is
    // cut to the largest int, 2147483647; 4294967296 does not fit, counts as unusable and gives
    // the default 5000.
    auto expire = [&](const std::string& v) { return all(R"("title":"T")", R"("expireTimeMillis":)" + v + ","); };
    // The title comes first so that the message would be shown if the bounds let it pass. A row
    // expecting false therefore tests the bound and not missing contents.
    auto bound = [&](const std::string& members) { return all(R"("title":"T",)" + members); };
    // Takes no root members, because the rows for this kind only vary the type object.
    auto live = [](const std::string& type) { return R"({"push_type":"channel_subscribe","channel_subscribe":{)" + type + "}}"; };

    // The two ids in a row show whether a payload got as far as the duplicate test. For ids 7,
    // none, 6 starting at 0: 7 is above 0 and is stored, the message without an id stores 0, and 6
    // is above 0 again, so all three are shown and 6 remains. For 7, 6 the second is dropped and 7
    // remains.
    return {
        // Payloads that are not a message at all leave the duplicate test alone.
        {"not JSON", {R"({"push_type":)"}, {false}, 3, 3},
        {"empty payload", {""}, {false}, 3, 3},
        {"root is an array", {"[" + all(T) + "]"}, {false}, 3, 3},
        {"root is a string", {R"("all_push")"}, {false}, 3, 3},
        {"nesting beyond the parser's limit", {all(T, R"("deep":)" + Nested(5000) + ",")}, {false}, 3, 3},
        // Payloads longer than the limit are dropped before they are read: the duplicate test never sees them.
        {"payload of exactly the size limit", {pushtest::AllPushOfSize(kMaxPushPayloadBytes, "at limit", 9)}, {true}, 3,
         9, R"({"title":"at limit"})"},
        {"payload one byte over the size limit", {pushtest::AllPushOfSize(kMaxPushPayloadBytes + 1, "over", 9)},
         {false}, 3, 3},
        {"nesting within the size limit but beyond the parser's",
         {all(T, R"("deep":)" + Nested(kMaxPushPayloadBytes / 2 - 100) + ",")}, {false}, 3, 3},
        {"push_type not a string", {R"({"push_type":1,"1":{"title":"T"}})"}, {false}, 3, 3},
        {"no type object", {R"({"push_type":"all_push","title":"T"})"}, {false}, 3, 3},
        {"type object not an object", {R"({"push_type":"all_push","all_push":"T"})"}, {false}, 3, 3},
        // The kind is lower-cased; the type object must be under the lower-cased name.
        {"capital kind, lower-case type object", {R"({"push_type":"ALL_Push","all_push":{"title":"T","description":"D"}})"},
         {true}, 0, 0, R"({"title":"T","text":"D"})"},
        {"capital kind, type object only under the capital name", {R"({"push_type":"ALL_PUSH","ALL_PUSH":{"title":"T"}})"},
         {false}, 0, 0},
        {"other kind shows nothing but passes the duplicate test", {R"({"push_type":"other","other":{"uniqMessageId":9,"title":"T"}})"},
         {false}, 3, 9},
        // Duplicate test.
        {"ids 5, 5", {id("5"), id("5")}, {true, false}, 0, 5},
        {"ids 7, 6", {id("7"), id("6")}, {true, false}, 0, 7},
        {"ids 7, none, 6", {id("7"), all(T), id("6")}, {true, true, true}, 0, 6},
        {"id 0 always passes", {id("0"), id("0")}, {true, true}, 4, 0},
        {"id equal to the last is dropped", {id("10")}, {false}, 10, 10},
        {"id written as a string counts as absent", {id(R"("8")")}, {true}, 3, 0},
        {"id as an integral real", {id("9.0")}, {true}, 3, 9},
        {"negative id counts as absent", {id("-1")}, {true}, 3, 0},
        {"largest 64-bit id, then a smaller one", {id("18446744073709551615"), id("5")}, {true, false}, 0,
         18446744073709551615ull},
        // Display time.
        {"expireTimeMillis -1", {expire("-1")}, {true}, 0, 0, R"({"title":"T","showTimeMs":5000})"},
        {"expireTimeMillis 2.5", {expire("2.5")}, {true}, 0, 0, R"({"title":"T","showTimeMs":5000})"},
        {"expireTimeMillis 2^32", {expire("4294967296")}, {true}, 0, 0, R"({"title":"T","showTimeMs":5000})"},
        {"expireTimeMillis as a string", {expire(R"("3000")")}, {true}, 0, 0, R"({"title":"T","showTimeMs":5000})"},
        {"expireTimeMillis 3000.0", {expire("3000.0")}, {true}, 0, 0, R"({"title":"T","showTimeMs":3000})"},
        {"expireTimeMillis 0", {expire("0")}, {true}, 0, 0, R"({"title":"T","showTimeMs":0})"},
        {"expireTimeMillis beyond the player's int", {expire("4294967295")}, {true}, 0, 0,
         R"({"title":"T","showTimeMs":2147483647})"},
        {"expireTimeMillis in the type object is not read", {all(R"("title":"T","expireTimeMillis":3000)")}, {true}, 0, 0,
         R"({"title":"T","showTimeMs":5000})"},
        // Player version 5.3.100; bounds in the sense of their names.
        {"min version with two numbers has no effect", {bound(R"("minQuorVersion":"9.2")")}, {true}, 0, 0},
        {"min version beginning with a letter has no effect", {bound(R"("minQuorVersion":"v9.0.0")")}, {true}, 0, 0},
        {"min version as a number has no effect", {bound(R"("minQuorVersion":9)")}, {true}, 0, 0},
        {"min version above the player's rejects; trailing words ignored",
         {bound(R"("minQuorVersion":"5.3.101 beta","uniqMessageId":8)")}, {false}, 3, 3},
        {"min version with leading blanks is read", {bound(R"("minQuorVersion":"  5.3.101")")}, {false}, 0, 0},
        {"min major above rejects", {bound(R"("minQuorVersion":"6.0.0")")}, {false}, 0, 0},
        {"max version below the player's rejects", {bound(R"("maxQuorVersion":"5.3.99 and more")")}, {false}, 0, 0},
        {"max minor below rejects", {bound(R"("maxQuorVersion":"5.2.999")")}, {false}, 0, 0},
        {"versions equal to the player's pass", {bound(R"("minQuorVersion":"5.3.100","maxQuorVersion":"5.3.100")")},
         {true}, 0, 0},
        {"player inside its bounds passes", {bound(R"("minQuorVersion":"5.3.99","maxQuorVersion":"5.4.0")")}, {true}, 0, 0},
        {"bounds in the root are not read", {all(T, R"("minQuorVersion":"9.0.0",)")}, {true}, 0, 0},
        // Linux has no Windows version: the Windows keys take no part, whatever the kernel's release.
        {"min Windows version above the kernel's has no part",
         {bound(R"("minWinVersion":"${KERNEL_ABOVE}","uniqMessageId":4)")}, {true}, 0, 4},
        {"max Windows version below the kernel's has no part", {bound(R"("maxWinVersion":"${KERNEL_BELOW}")")}, {true},
         0, 0},
        {"Windows bounds that no system meets have no part",
         {bound(R"("minWinVersion":"99.0.0","maxWinVersion":"0.0.1")")}, {true}, 0, 0},
        {"Windows bounds equal to the kernel's have no part",
         {bound(R"("minWinVersion":"${KERNEL_EQ}","maxWinVersion":"${KERNEL_EQ}")")}, {true}, 0, 0},
        {"Windows bounds around the kernel's have no part",
         {bound(R"("minWinVersion":"${KERNEL_BELOW}","maxWinVersion":"${KERNEL_ABOVE}")")}, {true}, 0, 0},
        {"Windows bounds leave a rejecting player bound its say",
         {bound(R"("minWinVersion":"0.0.1","maxWinVersion":"99.0.0","minQuorVersion":"6.0.0")")}, {false}, 0, 0},
        {"without the player the player-version keys never reject",
         {bound(R"("minQuorVersion":"99.0.0","maxQuorVersion":"0.0.1")")}, {true}, 0, 0, nullptr, false},
        // Tracking addresses: a path is appended to the API host; any other value would let the payload
        // choose the host, and is passed as an empty address.
        {"tracking addresses", {all(T, R"("hit_uri":"","imp_uri":"/imp?a=1&b=2","cancel_Uri":5,)")}, {true}, 0, 0,
         R"({"title":"T","hitUrl":"","impressionUrl":"https://${API}/imp?a=1&b=2","cancelUrl":""})"},
        {"tracking paths stay on the API host",
         {all(T, R"("hit_uri":"/ok","imp_uri":"/","cancel_Uri":"//other.example/c",)")}, {true}, 0, 0,
         R"({"title":"T","hitUrl":"https://${API}/ok","impressionUrl":"https://${API}/",)"
         R"("cancelUrl":"https://${API}//other.example/c"})"},
        {"tracking values that would name another host are passed as empty",
         {all(T, R"("hit_uri":"@tracker.example/i","imp_uri":".example/h","cancel_Uri":":1@tracker.example/c",)")},
         {true}, 0, 0, R"({"title":"T"})"},
        {"tracking values that are not paths are passed as empty",
         {all(T, R"("hit_uri":"?q=1","imp_uri":" /lead","cancel_Uri":"tracker.example/c",)")}, {true}, 0, 0,
         R"({"title":"T"})"},
        {"tracking addresses in the type object are not read",
         {all(R"("title":"T","hit_uri":"/h","imp_uri":"/i","cancel_Uri":"/c")")}, {true}, 0, 0, R"({"title":"T"})"},
        // Contents by kind.
        {"all_push fields", {all(R"("title":"T","description":"D","imageUrl":"https://img/1.png","link":"https://x/1")")},
         {true}, 0, 0, R"({"title":"T","text":"D","imageUrl":"https://img/1.png","link":"https://x/1"})"},
        {"target_push is handled like all_push",
         {R"({"push_type":"target_push","target_push":{"title":"T","description":"D","imageUrl":"I","link":"L"}})"},
         {true}, 0, 0, R"({"title":"T","text":"D","imageUrl":"I","link":"L"})"},
        {"channel_subscribe with a live link id",
         {live(R"("channelName":"C","liveTitle":"L","profileImageUrl":"P","liveLinkId":123)")}, {true}, 0, 0,
         R"({"live":true,"title":"C","text":"L","imageUrl":"P","link":"live://${LIVE}/?livelinkid=123"})"},
        {"channel_subscribe without a live link id is shown with an empty link", {live(R"("channelName":"C")")}, {true},
         0, 0, R"({"live":true,"title":"C"})"},
        {"live link id as an integral real", {live(R"("liveTitle":"L","liveLinkId":12.0)")}, {true}, 0, 0,
         R"({"live":true,"text":"L","link":"live://${LIVE}/?livelinkid=12"})"},
        {"live link id as a string gives no link", {live(R"("liveTitle":"L","liveLinkId":"12")")}, {true}, 0, 0,
         R"({"live":true,"text":"L"})"},
        {"negative live link id gives no link", {live(R"("liveTitle":"L","liveLinkId":-1)")}, {true}, 0, 0,
         R"({"live":true,"text":"L"})"},
        {"live link id beyond 32 bits gives no link", {live(R"("profileImageUrl":"P","liveLinkId":4294967296)")}, {true},
         0, 0, R"({"live":true,"imageUrl":"P"})"},
        {"channel_subscribe does not read the all_push keys", {live(R"("title":"T","description":"D","liveLinkId":1)")},
         {false}, 0, 0},
        {"a link alone is not shown", {all(R"("link":"https://x/only")")}, {false}, 0, 0},
        {"an image alone is shown", {all(R"("imageUrl":"I")")}, {true}, 0, 0, R"({"imageUrl":"I"})"},
        {"values of the wrong kind count as absent",
         {all(R"("title":5,"description":["D"],"imageUrl":{"u":1},"link":"L")")}, {false}, 0, 0},
        {"invalid UTF-8 is replaced, not cut", {all("\"title\":\"\xFFT\"")}, {true}, 0, 0,
         "{\"title\":\"\xEF\xBF\xBDT\"}"},
        {"Korean text", {all(R"("title":"방송 시작","description":"지금 시청하세요")")}, {true}, 0, 0,
         R"({"title":"방송 시작","text":"지금 시청하세요"})"},
    };
}

TEST_F(PushMessageTest, DecodingTable) {
    for (const DecodeCase& c : DecodeCases()) {
        SCOPED_TRACE(c.name);
        AttachPlayer(c.withPlayer);
        // The recent list holds a limited number of entries. Without clearing it for each row it
        // would soon be full, its size would stop growing, and the count of new entries below
        // would be 0 for a message that was shown.
        ClearLists();
        StartChannel(c.lastIdBefore);
        // Guards the reads of c.shown[i] in the loop against a row whose two lists differ in
        // length.
        ASSERT_EQ(c.payloads.size(), c.shown.size());
        for (std::size_t i = 0; i < c.payloads.size(); ++i) {
            SCOPED_TRACE("payload " + std::to_string(i));
            // The player's record runs on over all rows, so only the growth caused by this payload
            // can be compared.
            const std::size_t shownBefore = player_->Shown().size();
            const std::size_t recentBefore = app_.notifications.Recent().size();
            const std::size_t pendingBefore = PendingCount();
            // The placeholders are filled in here, not in the table, because the hosts come from
            // the settings of the fixture, which DecodeCases cannot see.
            Process(Expand(c.payloads[i]));
            const std::size_t shownNow = player_->Shown().size() - shownBefore;
            const std::size_t recentNow = app_.notifications.Recent().size() - recentBefore;
            const std::size_t pendingNow = PendingCount() - pendingBefore;
            // A shown message enters the recent list with or without the player. The player's
            // record and the pending links grow only when the player shows it, since a pending
            // link waits for a click on that pop-up.
            EXPECT_EQ(recentNow, c.shown[i] ? 1u : 0u);
            EXPECT_EQ(shownNow, c.withPlayer && c.shown[i] ? 1u : 0u);
            EXPECT_EQ(pendingNow, c.withPlayer && c.shown[i] ? 1u : 0u);
        }
        // Checked for rows without expected fields too, as most of the dropped payloads are told
        // apart only by whether the id moved.
        EXPECT_EQ(channel_->LastMessageId(), c.lastIdAfter);
        if (!c.expect) continue;

        Json::Value want = ParseJson(kDefaults);
        Json::Value given = ParseJson(Expand(c.expect));
        // Catches a mistake in the row's own JSON before its members are laid over the defaults.
        ASSERT_TRUE(given.isObject()) << c.expect;
        for (const auto& key : given.getMemberNames()) want[key] = given[key];

        // Takes the newest notification, so a row with expected fields must use the player and end
        // with a payload that is shown. Otherwise this would be the notification of an earlier
        // row.
        const Json::Value got = player_->Shown().back();
        // The link is left out here because the player is not compared on it: it is checked in the
        // two lists below, and the player gets a callback text with a token instead.
        for (const char* key : {"live", "title", "text", "imageUrl", "impressionUrl", "hitUrl", "cancelUrl", "showTimeMs"})
            EXPECT_EQ(got[key], want[key]) << key;
        const auto recent = app_.notifications.Recent();
        ASSERT_FALSE(recent.empty());
        EXPECT_EQ(Utf8(recent.back().title), want["title"].asString());
        EXPECT_EQ(Utf8(recent.back().text), want["text"].asString());
        EXPECT_EQ(Utf8(recent.back().link), want["link"].asString());
        const auto pending = LastPending();
        ASSERT_TRUE(pending);
        EXPECT_EQ(Utf8(pending->link), want["link"].asString());
        // The token stands in the text twice, once for each parameter of the window message, and
        // must be that of the newest pending entry. This ties the pop-up to the link that a click
        // will open.
        EXPECT_EQ(got["callback"].asString(),
                  Utf8(ClickCallbackText(app_.window, WM_NOTIFICATION_CLICK, pending->token, pending->token)));
        EXPECT_EQ(got["deviceId"].asString(), Utf8(GetDeviceId(app_.playerFunctions, true)));
    }
}

// Both player bounds of a message compare against one reading of the player's version; the next message
// reads it again, so a player that changed its version is judged by the new one.
TEST_F(PushMessageTest, ThePlayersVersionIsReadOncePerMessageAndAnewForTheNext) {
    // The module's call record only grows, so each check compares the count before and after a
    // message.
    auto versionCalls = [&] { return player_->loaded.Calls("GetVersion").size(); };
    // 5.3.100 lies inside these bounds, so the first one does not end the test and both are
    // compared. The payload has no id, which lets the same text be sent again later without being
    // dropped as a duplicate.
    const std::string both = AllPush(R"("title":"T","minQuorVersion":"5.3.99","maxQuorVersion":"5.3.101")");
    std::size_t before = versionCalls();
    Process(both);
    EXPECT_EQ(versionCalls() - before, 1u);
    EXPECT_EQ(player_->Shown().size(), 1u);

    before = versionCalls();
    Process(AllPush(R"("title":"T")"));
    EXPECT_EQ(versionCalls() - before, 0u) << "no bound, no reading";

    // Changes the version the running module reports. A version remembered from the first message
    // would still lie inside the bounds and show the second one; 5.4.0 read anew does not.
    Json::Value set;
    set["cmd"] = "set";
    set["version"] = Json::Value(Json::arrayValue);
    for (int n : {5, 4, 0}) set["version"].append(n);
    ASSERT_TRUE(player_->Control(set)["ok"].asBool());
    const std::size_t shown = player_->Shown().size();
    Process(both);
    EXPECT_EQ(player_->Shown().size(), shown) << "5.4.0 is above the max bound";
}

TEST_F(PushMessageTest, RecentListKeepsTheElevenNewestOldestFirst) {
    // Twelve messages are one more than the list holds. Title 1 falls out, index 0 holds title 2
    // and index 10 holds title 12, hence the offset of 2 in the checks.
    for (int n = 1; n <= 12; ++n)
        Process(AllPush(R"("title":"title )" + std::to_string(n) + R"(","link":"https://x/)" + std::to_string(n) + "\""));
    const auto recent = app_.notifications.Recent();
    ASSERT_EQ(recent.size(), kMaxRecentNotifications);
    for (std::size_t i = 0; i < recent.size(); ++i) {
        EXPECT_EQ(Utf8(recent[i].title), "title " + std::to_string(i + 2));
        EXPECT_EQ(Utf8(recent[i].link), "https://x/" + std::to_string(i + 2));
        EXPECT_EQ(app_.notifications.RecentLink(i), recent[i].link);
    }
    // The first index past the end gives no link instead of failing.
    EXPECT_FALSE(app_.notifications.RecentLink(recent.size()));
}

TEST_F(PushMessageTest, PendingLinksAreBoundedAndTokensOfDroppedEntriesFindNothing) {
    // Five more than the limit, so exactly the entries 0 to 4 must have been pushed out.
    const std::size_t total = kMaxPendingLinks + 5;
    for (std::size_t n = 0; n < total; ++n)
        Process(AllPush(R"("title":"t","link":"https://x/)" + std::to_string(n) + "\""));
    ASSERT_EQ(PendingCount(), kMaxPendingLinks);

    // Tokens as the player got them, in the click texts.
    std::vector<std::uintptr_t> tokens;
    // The player's record is not cut like the pending list, so it also gives the tokens of the
    // entries that were dropped.
    for (const auto& shown : player_->Shown()) {
        const std::string cb = shown["callback"].asString();
        // The token is the hexadecimal number after the last colon of the click text.
        tokens.push_back(static_cast<std::uintptr_t>(std::stoull(cb.substr(cb.rfind(':') + 1), nullptr, 16)));
    }
    ASSERT_EQ(tokens.size(), total);
    EXPECT_EQ(std::set<std::uintptr_t>(tokens.begin(), tokens.end()).size(), total) << "tokens are unique";

    for (std::size_t n = 0; n < 5; ++n) EXPECT_FALSE(app_.notifications.TakePendingLink(tokens[n])) << "dropped entry " << n;
    // The oldest kept entry and the newest still answer, once.
    EXPECT_EQ(app_.notifications.TakePendingLink(tokens[5]), u"https://x/5");
    // Taking a link removes its entry, so a second click with the same token finds nothing.
    EXPECT_FALSE(app_.notifications.TakePendingLink(tokens[5]));
    EXPECT_EQ(Utf8(*app_.notifications.TakePendingLink(tokens[total - 1])), "https://x/" + std::to_string(total - 1));
    EXPECT_FALSE(app_.notifications.TakePendingLink(0));
}

TEST_F(PushMessageTest, ClickThroughThePlayerDeliversTheEntrysTokenToTheWindow) {
    Process(AllPush(R"("title":"T","link":"https://x/clicked")"));
    // A second entry makes the newest link the wrong answer, so the test passes only if the token
    // picks the entry that was clicked.
    Process(AllPush(R"("title":"U","link":"https://x/other")"));
    Json::Value click;
    click["cmd"] = "click";
    // Index 0 is the first notification the player has shown, the one with the link ending in
    // "clicked".
    click["index"] = 0;
    ASSERT_TRUE(player_->Control(click)["ok"].asBool());
    // The click comes as a window message, so the window's queue has to be worked until one has
    // arrived or five seconds have passed.
    ASSERT_TRUE(window_->PumpUntil(WM_NOTIFICATION_CLICK, 1, 5s));
    const auto m = window_->Messages(WM_NOTIFICATION_CLICK).at(0);
    // Both parameters carry the same token, matching the click text built with the token given
    // twice.
    EXPECT_EQ(m.wParam, static_cast<platform::WPARAM>(m.lParam));
    EXPECT_EQ(app_.notifications.TakePendingLink(m.wParam), u"https://x/clicked");
    EXPECT_FALSE(app_.notifications.TakePendingLink(m.wParam)) << "an entry opens once";
    // The entry that was not clicked stays pending.
    EXPECT_EQ(PendingCount(), 1u);
}

// Sound goes with the player's pop-up only, and only when switched on.
TEST_F(PushMessageTest, AlarmSoundTable) {
    pushtest::AlarmSoundRecorder sound;
    ASSERT_TRUE(sound.ready());
    // A reference into the recorder, so it is valid only as long as sound lives.
    const std::string& soundLog = sound.log();
    app_.soundPath = sound.path();

    struct Case {
        const char* name;
        bool player;
        std::int32_t sound;
        bool played;
    } cases[] = {
        {"player, sound on", true, 1, true},
        {"player, sound off", true, 0, false},
        {"balloon, sound on", false, 1, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the runs of the case before, so that the counts below belong to this case alone.
        // If there is no log yet, the call fails without any effect on the test.
        std::remove(soundLog.c_str());
        AttachPlayer(c.player);
        app_.notifySound = c.sound;
        Process(AllPush(R"("title":"sound )" + std::to_string(n++) + "\""));
        if (c.played) {
            // The run is recorded some time after Process returns, so the log is polled for up to
            // five seconds before its contents are judged.
            ASSERT_TRUE(WaitUntil([&] { return !pushtest::RecordedRuns(soundLog).empty(); }, 5s));
            const auto runs = pushtest::RecordedRuns(soundLog);
            // One message must start the sound exactly once.
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_EQ(runs[0], (std::vector<std::string>{"1", app_.soundPath}));
        } else {
            // That nothing is played can only be seen by waiting, so a run that starts by mistake
            // gets 300 ms to reach the log before it is checked for being empty.
            std::this_thread::sleep_for(300ms);
            EXPECT_TRUE(pushtest::RecordedRuns(soundLog).empty());
        }
    }
}

} // namespace
