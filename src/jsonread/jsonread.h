// Reading JSON from outside (push payloads, the push service's answers): the text as an object, and
// members of an object by exact key and kind. Nothing here throws: the parser's own failures (nesting
// deeper than its limit) are a text that is not read, and every conversion is preceded by its kind test.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace jsonread {

// The syntax a text is read with. Strict: no comma before a closing bracket, no byte-order mark (push
// payloads have always been read so). Lenient: JsonCpp's default reader, which allows both.
enum class Syntax { kStrict, kLenient };

// The text as a JSON object; nullopt when it is not JSON, its root is not an object, or it nests deeper
// than the parser allows. Text after the root value is ignored, as by JsonCpp.
std::optional<Json::Value> ParseObject(std::string_view text, Syntax syntax);

// Members of `object` (an object value) by exact key; nullopt (null) when absent or of another kind.
const Json::Value* Member(const Json::Value& object, std::string_view key);
// In place, without a copy: valid while `object` is alive and unchanged.
std::optional<std::string_view> StringMember(const Json::Value& object, std::string_view key);
// An integer, or a real with an integral value, in the type's range; never a string or a bool.
std::optional<std::uint32_t> UInt32Member(const Json::Value& object, std::string_view key);
std::optional<std::uint64_t> UInt64Member(const Json::Value& object, std::string_view key);

} // namespace jsonread
