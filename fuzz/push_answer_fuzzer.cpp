// The push service's JSON answers as the push-client protocol reads them: the record's answer
// ("deviceId", "platform") and the account's ("name"). The client hands on the body up to its first NUL;
// the input is used whole here as well, since any bytes may stand in a body.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "platform/text.h"
#include "pushservice/push_client.h"

namespace {

void CheckText(const std::u16string& text) {
    QN_FUZZ_CHECK(qnfuzz::IsWellFormedUtf16(text));
    // Converting back and forth again changes nothing: what came in became text once and for all.
    QN_FUZZ_CHECK(platform::Utf8ToUtf16(platform::Utf16ToUtf8(text)) == text);
}

void ReadAnswers(const std::string& body) {
    // Members not present leave the earlier values alone, as the second of two attempts relies on.
    std::u16string id = u"kept-id", plat = u"kept-platform";
    ReadPushClientAnswer(body, &id, &plat);
    CheckText(id);
    CheckText(plat);
    if (const auto name = ReadUserNameAnswer(body)) CheckText(*name);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string whole(reinterpret_cast<const char*>(data), size);
    ReadAnswers(whole);
    const std::size_t nul = whole.find('\0');
    if (nul != std::string::npos) ReadAnswers(whole.substr(0, nul));
    return 0;
}
