// JsonCpp as built for Windows: the calls the push messages and the service answers are read with.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

namespace {

// The name becomes the suffix of the generated test's name, so it must be unique in the table and
// hold only letters, digits or underscores.
struct ParseCase {
    std::string name;
    std::string text;
    bool parses;
};

class JsonCppParse : public ::testing::TestWithParam<ParseCase> {};

// A refused text only makes parse return false; the root is not looked at afterwards.
TEST_P(JsonCppParse, ReaderAcceptsExactlyJson) {
    Json::Value root;
    Json::Reader reader;
    EXPECT_EQ(reader.parse(GetParam().text, root), GetParam().parses);
}

INSTANTIATE_TEST_SUITE_P(Table, JsonCppParse,
                         ::testing::Values(ParseCase{"Object", R"({"a":1})", true},
                                           ParseCase{"Truncated", R"({"a":)", false},
                                           ParseCase{"Garbage", "not json", false},
                                           ParseCase{"Empty", "", false}),
                         [](const auto& info) { return info.param.name; });

// The id is 2^32 - 1, the largest 32-bit unsigned value and too big for a signed int, so it shows
// that the upper half of the range is kept.
TEST(JsonCpp, KoreanTextAndUnsignedNumbersSurvive) {
    Json::Value root;
    Json::Reader reader;
    ASSERT_TRUE(reader.parse(u8R"({"title":"방송 시작","id":4294967295,"nested":{"link":"live://x"}})", root));
    EXPECT_EQ(root["title"].asString(), u8"방송 시작");
    EXPECT_TRUE(root["id"].isUInt());
    EXPECT_EQ(root["id"].asUInt(), 4294967295u);
    EXPECT_TRUE(root["nested"].isObject());
    EXPECT_EQ(root["nested"]["link"].asString(), "live://x");
    // Indexing a non-const value with an unknown key adds a null member instead of throwing.
    EXPECT_TRUE(root["missing"].isNull());
}

} // namespace
