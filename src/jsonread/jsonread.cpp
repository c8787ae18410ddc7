#include "jsonread/jsonread.h"

#include <json/reader.h>

#include <memory>

namespace jsonread {

namespace {

Json::CharReaderBuilder Rules(Syntax syntax) {
    Json::CharReaderBuilder builder;
    if (syntax == Syntax::kStrict) {
        builder["allowTrailingCommas"] = false;
        builder["skipBom"] = false;
        builder["collectComments"] = false;
    }
    return builder;
}

#ifdef _WIN32
// thread_local objects with destructors crash or hold a mingw-w64 program's threads at their end under
// Wine (measured: the MQTT client's network thread): one reader per text there.
std::unique_ptr<Json::CharReader> Reader(Syntax syntax) {
    return std::unique_ptr<Json::CharReader>(Rules(syntax).newCharReader());
}
#else
// One reader per thread and syntax, made once: a reader keeps no state from one text to the next.
Json::CharReader* Reader(Syntax syntax) {
    thread_local const std::unique_ptr<Json::CharReader> strict(Rules(Syntax::kStrict).newCharReader());
    thread_local const std::unique_ptr<Json::CharReader> lenient(Rules(Syntax::kLenient).newCharReader());
    return syntax == Syntax::kStrict ? strict.get() : lenient.get();
}
#endif

} // namespace

std::optional<Json::Value> ParseObject(std::string_view text, Syntax syntax) {
    const char* begin = text.data() ? text.data() : "";
    Json::Value root;
    bool parsed = false;
    try {
        // The reader throws on nesting deeper than its stack limit; that is a text it cannot read.
        parsed = Reader(syntax)->parse(begin, begin + text.size(), &root, nullptr);
    } catch (const Json::Exception&) {
        parsed = false;
    }
    if (!parsed || !root.isObject()) return std::nullopt;
    return root;
}

const Json::Value* Member(const Json::Value& object, std::string_view key) {
    if (!object.isObject()) return nullptr;
    return object.find(key.data(), key.data() + key.size());
}

std::optional<std::string_view> StringMember(const Json::Value& object, std::string_view key) {
    const Json::Value* v = Member(object, key);
    if (!v || !v->isString()) return std::nullopt;
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!v->getString(&begin, &end) || !begin) return std::string_view();
    return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

std::optional<std::uint32_t> UInt32Member(const Json::Value& object, std::string_view key) {
    const Json::Value* v = Member(object, key);
    if (!v || !v->isUInt()) return std::nullopt;
    return static_cast<std::uint32_t>(v->asUInt());
}

std::optional<std::uint64_t> UInt64Member(const Json::Value& object, std::string_view key) {
    const Json::Value* v = Member(object, key);
    if (!v || !v->isUInt64()) return std::nullopt;
    return static_cast<std::uint64_t>(v->asUInt64());
}

} // namespace jsonread
