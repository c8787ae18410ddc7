// The JSON reader shared by the push channel and the push service: the two syntaxes, texts the parser
// cannot read, and members by kind and range.
#include <gtest/gtest.h>

#include <string>

#include "jsonread/jsonread.h"

namespace {

using jsonread::Syntax;

// Each text is parsed once per syntax, and only whether an object came back is compared.
TEST(JsonRead, TheTwoSyntaxesDifferOnlyWhereTheySay) {
    struct Case {
        const char* name;
        std::string text;
        bool strict, lenient;
    };
    // The columns differ in just three rows: the two trailing commas and the byte-order mark. An
    // array or string root is refused by both although it is valid JSON, because the result must
    // be an object. The row with 5000 nested arrays must also end as an empty result, not as an
    // exception leaving ParseObject.
    const Case cases[] = {
        {"an object", R"({"a":1})", true, true},
        {"text after the object", R"({"a":1} x)", true, true},
        {"a comment", R"({"a":1 /* c */})", true, true},
        {"a comma before the closing brace", R"({"a":1,})", false, true},
        {"a comma before the closing bracket", R"({"a":[1,]})", false, true},
        {"a byte-order mark", "\xEF\xBB\xBF{\"a\":1}", false, true},
        {"single quotes", "{'a':1}", false, false},
        {"an array root", "[1]", false, false},
        {"a string root", R"("a")", false, false},
        {"empty", "", false, false},
        {"cut short", R"({"a":)", false, false},
        {"nested beyond the parser's limit", R"({"a":)" + std::string(5000, '[') + std::string(5000, ']') + "}", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(jsonread::ParseObject(c.text, Syntax::kStrict).has_value(), c.strict);
        EXPECT_EQ(jsonread::ParseObject(c.text, Syntax::kLenient).has_value(), c.lenient);
    }
    // A default string_view has a null data pointer, unlike the empty string in the table, and
    // must give no object either.
    EXPECT_FALSE(jsonread::ParseObject(std::string_view(), Syntax::kStrict));
}

TEST(JsonRead, MembersAreReadByExactKeyAndKind) {
    const auto root = jsonread::ParseObject(
        R"({"s":"text","e":"","n":7,"big":4294967296,"neg":-1,"real":9.0,"half":2.5,"b":true,"o":{"s":"inner"},)"
        R"("S":"capital","nul\u0000key":"x","z":"a\u0000b"})",
        Syntax::kStrict);
    ASSERT_TRUE(root);
    EXPECT_EQ(jsonread::StringMember(*root, "s"), "text");
    EXPECT_EQ(jsonread::StringMember(*root, "S"), "capital");
    // A member that is present but empty yields an empty string, which callers can tell from
    // nullopt.
    EXPECT_EQ(jsonread::StringMember(*root, "e"), "");
    // The explicit length 3 keeps the part after the NUL; built from a plain C string the expected
    // text would end at "a".
    EXPECT_EQ(jsonread::StringMember(*root, "z"), std::string_view("a\0b", 3));
    EXPECT_EQ(jsonread::StringMember(*root, std::string_view("nul\0key", 7)), "x");
    // A lookup that stopped at the NUL would wrongly find "nul\0key" here.
    EXPECT_EQ(jsonread::StringMember(*root, "nul"), std::nullopt);
    EXPECT_EQ(jsonread::StringMember(*root, "n"), std::nullopt);
    EXPECT_EQ(jsonread::StringMember(*root, "missing"), std::nullopt);

    EXPECT_EQ(jsonread::UInt32Member(*root, "n"), 7u);
    // A real with no fraction counts as an integer, so 9.0 reads as 9 while 2.5 below is absent.
    EXPECT_EQ(jsonread::UInt32Member(*root, "real"), 9u);
    // 4294967296 is 2^32, one past the 32-bit range: it is absent rather than wrapped to 0, and
    // the 64-bit read returns it whole.
    EXPECT_EQ(jsonread::UInt32Member(*root, "big"), std::nullopt);
    EXPECT_EQ(jsonread::UInt64Member(*root, "big"), 4294967296u);
    EXPECT_EQ(jsonread::UInt32Member(*root, "neg"), std::nullopt);
    EXPECT_EQ(jsonread::UInt64Member(*root, "neg"), std::nullopt);
    EXPECT_EQ(jsonread::UInt32Member(*root, "half"), std::nullopt);
    // Neither true nor text is converted to a number.
    EXPECT_EQ(jsonread::UInt32Member(*root, "b"), std::nullopt);
    EXPECT_EQ(jsonread::UInt32Member(*root, "s"), std::nullopt);

    const Json::Value* inner = jsonread::Member(*root, "o");
    ASSERT_TRUE(inner);
    EXPECT_EQ(jsonread::StringMember(*inner, "s"), "inner");
    // A member of something that is not an object is absent, not an exception.
    EXPECT_EQ(jsonread::Member((*root)["s"], "x"), nullptr);
    EXPECT_EQ(jsonread::StringMember((*root)["n"], "x"), std::nullopt);
}

} // namespace
