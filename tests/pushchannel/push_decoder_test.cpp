// The push decoder on its own: payloads and what they are judged against in, the message or the reason it
// is dropped out, with no process state, no player module and no broker.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pushchannel/push_decoder.h"

namespace {

// rootMembers is pasted directly before the "all_push" key, so a non-empty value must end with a
// comma, while typeMembers must not. With "title":"T" alone the result is
// {"push_type":"all_push","all_push":{"title":"T"}}.
std::string AllPush(const std::string& typeMembers, const std::string& rootMembers = "") {
    return R"({"push_type":"all_push",)" + rootMembers + R"("all_push":{)" + typeMembers + "}}";
}

// Inputs with a player of version 5.3.100 on a system of version 10.0.19045, counting the player's readings.
struct Judge {
    std::optional<VersionNumber> player = VersionNumber{5, 3, 100};
    std::optional<VersionNumber> system = VersionNumber{10, 0, 19045};
    std::uint64_t lastId = 0;
    bool trackingPaths = true;
    int playerReadings = 0;

    // The inputs are built anew for each call, so a test may change the fields between calls. The
    // new lastMessageId is only returned in the result and not written back to lastId: two calls
    // in a row are judged against the same last id unless the test moves it.
    DecodedPush Decode(const std::string& payload) {
        PushDecodeInputs in;
        // The version is handed over as a function, not a value, so the count shows whether and
        // how often the decoder asked. It captures this and therefore returns player as it stands
        // at the time of the asking.
        in.playerVersion = [this] {
            ++playerReadings;
            return player;
        };
        in.systemVersion = system;
        in.lastMessageId = lastId;
        in.liveLinkHost = "live.example";
        in.trackingPaths = trackingPaths;
        return DecodePushPayload(payload.data(), payload.size(), in);
    }
};

// An empty drop means that the payload is expected to come out as a message.
struct DropCase {
    const char* name;
    std::string payload;
    std::optional<PushDropReason> drop;
};

TEST(PushDecoder, EachPayloadThatIsNotShownSaysWhy) {
    const std::string T = R"("title":"T")";
    // The bounds sit close to the judge's versions. A minimum of 5.3.101 misses 5.3.100 by one in
    // the last number, and a maximum of 5.2.999 is below it because the middle number decides
    // first. The system maximum 6.3.9600 rejects 10.0.19045 only if the parts are compared as
    // numbers; as text, "6" would sort after "10".
    const DropCase cases[] = {
        {"shown", AllPush(T), std::nullopt},
        {"an image alone is shown", AllPush(R"("imageUrl":"https://i/x.png")"), std::nullopt},
        {"one byte over the limit", std::string(kMaxPushPayloadBytes + 1, ' '), PushDropReason::TooLarge},
        {"empty", "", PushDropReason::BadJson},
        {"not JSON", R"({"push_type":)", PushDropReason::BadJson},
        {"a comma before the closing brace", R"({"push_type":"all_push","all_push":{"title":"T"},})",
         PushDropReason::BadJson},
        {"a byte-order mark", "\xEF\xBB\xBF" + AllPush(T), PushDropReason::BadJson},
        {"root an array", "[" + AllPush(T) + "]", PushDropReason::BadJson},
        {"nested beyond the parser's limit", AllPush(T, R"("deep":)" + std::string(5000, '[') + std::string(5000, ']') + ","),
         PushDropReason::BadJson},
        {"no push_type", R"({"all_push":{"title":"T"}})", PushDropReason::MissingKind},
        {"push_type a number", R"({"push_type":1,"1":{"title":"T"}})", PushDropReason::MissingKind},
        {"no type object", R"({"push_type":"all_push","title":"T"})", PushDropReason::MissingKind},
        {"type object a string", R"({"push_type":"all_push","all_push":"T"})", PushDropReason::MissingKind},
        {"type object only under the capital name", R"({"push_type":"ALL_PUSH","ALL_PUSH":{"title":"T"}})",
         PushDropReason::MissingKind},
        {"player below the min bound", AllPush(T + R"(,"minQuorVersion":"5.3.101")"), PushDropReason::VersionBound},
        {"player above the max bound", AllPush(T + R"(,"maxQuorVersion":"5.2.999")"), PushDropReason::VersionBound},
        {"system below the min bound", AllPush(T + R"(,"minWinVersion":"10.0.19046")"), PushDropReason::VersionBound},
        {"system above the max bound", AllPush(T + R"(,"maxWinVersion":"6.3.9600")"), PushDropReason::VersionBound},
        {"a bound that does not read as a version", AllPush(T + R"(,"minQuorVersion":"v9")"), std::nullopt},
        {"an id not above the last", AllPush(T + R"(,"uniqMessageId":7)"), PushDropReason::DuplicateId},
        {"a link alone", AllPush(R"("link":"https://x/")"), PushDropReason::NothingToShow},
        {"another kind", R"({"push_type":"other","other":{"title":"T"}})", PushDropReason::NothingToShow},
    };
    for (const DropCase& c : cases) {
        SCOPED_TRACE(c.name);
        Judge judge;
        // Equal to the id in the duplicate row, which shows that an equal id is already a
        // duplicate. The other rows carry no id, so this value does not touch them.
        judge.lastId = 7;
        EXPECT_EQ(judge.Decode(c.payload).dropped, c.drop);
    }
}

TEST(PushDecoder, TheDuplicateStateMovesOncePastTheTestAndStaysBeforeIt) {
    struct Case {
        const char* name;
        std::string payload;
        std::uint64_t before, after;
    };
    // The rows fix the order of the steps: bounds, then the duplicate test, then the contents. Id
    // 9 replaces 3 even when there is nothing to show, but a failed bound comes earlier and leaves
    // 3. A missing id counts as 0, so it stores 0 and any later id above 0 passes.
    const Case cases[] = {
        {"a higher id", AllPush(R"("title":"T","uniqMessageId":9)"), 3, 9},
        {"no id lets the next of any id through", AllPush(R"("title":"T")"), 3, 0},
        {"an id dropped as a duplicate", AllPush(R"("title":"T","uniqMessageId":2)"), 3, 3},
        {"past the test, but nothing to show", AllPush(R"("uniqMessageId":9)"), 3, 9},
        {"dropped by a bound before the test", AllPush(R"("title":"T","uniqMessageId":9,"minQuorVersion":"9.0.0")"), 3, 3},
        {"not JSON", "{", 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Judge judge;
        judge.lastId = c.before;
        // The result's lastMessageId is meaningful for dropped payloads too, so a caller can store
        // it without looking at dropped first.
        EXPECT_EQ(judge.Decode(c.payload).lastMessageId, c.after);
    }
}

TEST(PushDecoder, ThePlayerIsAskedAtMostOnceAndOnlyForABoundThatReads) {
    struct Case {
        const char* name;
        std::string typeMembers;
        int readings;
    };
    // The row with both bounds encloses 5.3.100, so neither bound ends the decoding early and both
    // need the version. One reading then proves that it was kept for the second comparison.
    const Case cases[] = {
        {"no bound", R"("title":"T")", 0},
        {"a bound that does not read", R"("title":"T","minQuorVersion":"five")", 0},
        {"both bounds", R"("title":"T","minQuorVersion":"5.0.0","maxQuorVersion":"6.0.0")", 1},
        {"system bounds only", R"("title":"T","minWinVersion":"6.0.0")", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Judge judge;
        // Without this check a payload dropped early would also give a count of 0 and pass for the
        // wrong reason.
        EXPECT_EQ(judge.Decode(AllPush(c.typeMembers)).dropped, std::nullopt);
        EXPECT_EQ(judge.playerReadings, c.readings);
    }
}

TEST(PushDecoder, BoundsWithoutACurrentVersionTakeNoPart) {
    // No version can meet either pair, since the minimum lies above the maximum. Any pair that is
    // still judged therefore drops the message, and it is shown only once both versions are gone.
    const std::string bounds = R"("title":"T","minQuorVersion":"99.0.0","maxQuorVersion":"0.0.1",)"
                               R"("minWinVersion":"99.0.0","maxWinVersion":"0.0.1")";
    Judge judge;
    EXPECT_EQ(judge.Decode(AllPush(bounds)).dropped, PushDropReason::VersionBound);
    judge.player.reset();
    EXPECT_EQ(judge.Decode(AllPush(bounds)).dropped, PushDropReason::VersionBound) << "the system's bounds still count";
    judge.system.reset();
    EXPECT_EQ(judge.Decode(AllPush(bounds)).dropped, std::nullopt);
}

void ExpectMessage(const DecodedPush& got, const PushMessage& want) {
    // The assertion leaves only this helper, not the calling test. It keeps the fields of a
    // dropped result from being compared and reported one by one.
    ASSERT_FALSE(got.dropped);
    const PushMessage& m = got.message;
    EXPECT_EQ(m.live, want.live);
    EXPECT_EQ(m.title, want.title);
    EXPECT_EQ(m.text, want.text);
    EXPECT_EQ(m.imageUrl, want.imageUrl);
    EXPECT_EQ(m.link, want.link);
    EXPECT_EQ(m.displayTimeMs, want.displayTimeMs);
    EXPECT_EQ(m.messageId, want.messageId);
    EXPECT_EQ(m.hitPath, want.hitPath);
    EXPECT_EQ(m.impressionPath, want.impressionPath);
    EXPECT_EQ(m.cancelPath, want.cancelPath);
}

TEST(PushDecoder, TheMessageCarriesTheFieldsOfItsKind) {
    // lastId stays 0 throughout, so ids 5 and 6 both pass whatever was decoded before them.
    Judge judge;
    PushMessage live;
    live.live = true;
    live.title = u"채널";
    live.text = u"방송";
    live.imageUrl = u"p";
    // Put together from the host given in Judge::Decode and the payload's liveLinkId 42.
    live.link = u"live://live.example/?livelinkid=42";
    live.displayTimeMs = 3000;
    live.messageId = 5;
    live.hitPath = "/hit?a=1";
    live.cancelPath = "/c"; // "@evil/x" is no path: only a path stays on the service's host
    ExpectMessage(judge.Decode(
        R"({"push_type":"Channel_Subscribe","expireTimeMillis":3000,"hit_uri":"/hit?a=1","imp_uri":"@evil/x",)"
        R"("cancel_Uri":"/c","channel_subscribe":{"channelName":"채널","liveTitle":"방송","profileImageUrl":"p",)"
        R"("liveLinkId":42,"uniqMessageId":5}})"), live);

    // The display time and the id keep the defaults of PushMessage, because this payload names
    // neither.
    PushMessage notice;
    notice.title = u"공지";
    notice.text = u"D";
    notice.imageUrl = u"i";
    notice.link = u"https://x/1"; // a live link id of a notice is not read
    ExpectMessage(
        judge.Decode(AllPush(R"("title":"공지","description":"D","imageUrl":"i","link":"https://x/1","liveLinkId":1)")),
        notice);

    // Without a player to show it the tracking paths are not taken.
    judge.trackingPaths = false;
    live.hitPath.clear();
    live.cancelPath.clear();
    live.messageId = 6;
    ExpectMessage(judge.Decode(R"({"push_type":"channel_subscribe","expireTimeMillis":3000,"hit_uri":"/hit?a=1",)"
                               R"("cancel_Uri":"/c","channel_subscribe":{"channelName":"채널","liveTitle":"방송",)"
                               R"("profileImageUrl":"p","liveLinkId":42,"uniqMessageId":6}})"),
                  live);
}

TEST(PushDecoder, ANullPayloadIsNotAnObject) {
    PushDecodeInputs in;
    // The second call has a length but no data, so testing the length alone would not be enough to
    // keep the decoder from reading through the null pointer.
    EXPECT_EQ(DecodePushPayload(nullptr, 0, in).dropped, PushDropReason::BadJson);
    EXPECT_EQ(DecodePushPayload(nullptr, 5, in).dropped, PushDropReason::BadJson);
}

} // namespace
