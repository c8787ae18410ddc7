#include "pushservice/push_client.h"

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/device_id.h"
#include "jsonread/jsonread.h"
#include "platform/journal_lines.h"
#include "platform/system_info.h"
#include "platform/text.h"
#include "pushservice/http_client.h"

namespace {

constexpr char16_t kPushClientsPath[] = u"api/v1/app/pushclients";
constexpr char16_t kJsonContentType[] = u"Content-Type: application/json\r\n";
constexpr char16_t kUserNamePath[] = u"api/v1/app/my?fields=-*,name";

// A JSON string literal with the standard escapes, so that no value can end the string or the body early.
std::u16string JsonString(const std::u16string& value) {
    static const char16_t hex[] = u"0123456789abcdef";
    std::u16string out = u"\"";
    for (char16_t c : value) {
        switch (c) {
        case u'"': out += u"\\\""; break;
        case u'\\': out += u"\\\\"; break;
        case u'\b': out += u"\\b"; break;
        case u'\f': out += u"\\f"; break;
        case u'\n': out += u"\\n"; break;
        case u'\r': out += u"\\r"; break;
        case u'\t': out += u"\\t"; break;
        default:
            if (c < 0x20) {
                out += u"\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += c;
            }
        }
    }
    out += u'"';
    return out;
}

// One member of a request body: its key and its value as it is written (a JSON string or a bare word).
using Member = std::pair<const char16_t*, std::u16string>;

Member Text(const char16_t* key, const std::u16string& value) { return {key, JsonString(value)}; }
Member Flag(const char16_t* key, bool value) { return {key, value ? u"true" : u"false"}; }

// "{", one line per member ("key": value, a comma on all but the last), "}"; every line ends in LF.
std::u16string Body(const std::vector<Member>& members) {
    std::u16string out = u"{\n";
    for (std::size_t i = 0; i < members.size(); ++i) {
        out += u'"';
        out += members[i].first;
        out += u"\": ";
        out += members[i].second;
        if (i + 1 < members.size()) out += u',';
        out += u'\n';
    }
    out += u"}\n";
    return out;
}

// The user agent and the header block of one exchange, from the player. Copied at once: the player's
// texts live only until the next call into it. Null header block stays null.
struct PlayerTexts {
    std::u16string agent;
    std::optional<std::u16string> headers;
};

PlayerTexts GetPlayerTexts(IPlayerFunctions* player, const char16_t* extraHeaders) {
    PlayerTexts texts;
    if (!player) {
        texts.headers = std::u16string();
        return texts;
    }
    if (const char16_t* agent = player->GetText(0, u"")) texts.agent = agent;
    if (const char16_t* headers = player->GetText(1, extraHeaders)) texts.headers = std::u16string(headers);
    return texts;
}

// One exchange with the push service. The header block goes to the client and nowhere else.
struct Exchange {
    const char* name; // for the diagnostics
    const char16_t* verb;
    std::u16string path;
    const char16_t* extraHeaders;
    std::u16string body;
    bool sendWithoutHeaderBlock; // a null header block from the player: send without extra headers
    // Answers that are no fault: the service does not know a new device yet, or a device that was never
    // registered in this run. They are told as info; a transport failure stays a warning.
    enum class Expected { Nothing, NotFound, AnyStatus } expected = Expected::Nothing;
};

// What one exchange came to: the HTTP client's failure, else the service's status and its body.
struct Answer {
    std::optional<HttpError> transport;
    int status = 0;
    std::optional<std::string> body; // the request completed with a body (whatever the status)
};

bool IsSuccessStatus(int status) { return status >= 200 && status <= 299; }

// The exchange's failure where the answer does not give what the call needs.
PushServiceError FailureOf(const Answer& answer) {
    if (answer.transport) return {PushServiceError::Kind::Transport, *answer.transport, 0};
    if (!IsSuccessStatus(answer.status)) return {PushServiceError::Kind::Status, {}, answer.status};
    return {PushServiceError::Kind::UnreadableAnswer, {}, answer.status};
}

// The failure of an exchange whose answer is not read: none for a 2xx status.
std::optional<PushServiceError> OutcomeOf(const Answer& answer) {
    if (!answer.transport && IsSuccessStatus(answer.status)) return std::nullopt;
    return FailureOf(answer);
}

// A failure as the diagnostics tell it: the client's result code, else an answer outside 2xx. Only the
// exchange's name and numbers: the request's texts carry the player's header block and user agent.
void ReportFailedExchange(const Exchange& exchange, const Answer& answer) {
    if (answer.transport) {
        char code[16];
        std::snprintf(code, sizeof code, "%08X", static_cast<unsigned>(answer.transport->code));
        platform::WriteJournal(platform::JournalEvent::ExchangeFailedWithError,
                               {exchange.name, code, std::to_string(answer.transport->detail)});
    } else if (!IsSuccessStatus(answer.status)) {
        const bool expected = exchange.expected == Exchange::Expected::AnyStatus ||
                              (exchange.expected == Exchange::Expected::NotFound && answer.status == 404);
        platform::WriteJournal(expected ? platform::JournalEvent::ExchangeAnsweredAsExpected
                                        : platform::JournalEvent::ExchangeFailedWithStatus,
                               {exchange.name, std::to_string(answer.status)});
    }
}

Answer Run(const PushServiceSettings& settings, IPlayerFunctions* player, const Exchange& exchange) {
    PlayerTexts texts = GetPlayerTexts(player, exchange.extraHeaders);
    if (!texts.headers && exchange.sendWithoutHeaderBlock) texts.headers = std::u16string();
    CHttpClient client(texts.agent.c_str(), settings.caFile);
    const std::u16string host = platform::FromAnsiCodePage(settings.host);
    const std::uint32_t result =
        client.Request(true, exchange.verb, host.c_str(), exchange.path.c_str(),
                       texts.headers ? texts.headers->c_str() : nullptr, exchange.body.c_str(), 0);
    Answer answer;
    answer.transport = RequestFailure(result, client);
    if (!answer.transport) {
        answer.status = static_cast<int>(client.StatusCode());
        if (client.Body()) answer.body = std::string(client.Body()); // up to the first NUL
    }
    ReportFailedExchange(exchange, answer);
    return answer;
}

// The Windows version as "%d.%d". A system without one sends "0.0", what Windows sends when it cannot read
// its version: the record keeps the form the service knows and claims no Windows version.
std::u16string PlatformVersion() {
    const platform::OsVersion version = platform::GetWindowsVersion().value_or(platform::OsVersion{});
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d", version.major, version.minor);
    return platform::FromAnsiCodePage(text);
}

} // namespace

bool operator==(const PushServiceError& a, const PushServiceError& b) {
    return a.kind == b.kind && a.transport == b.transport && a.status == b.status;
}

std::string PushServiceErrorText(const PushServiceError& error) {
    switch (error.kind) {
    case PushServiceError::Kind::Transport: return HttpErrorText(error.transport);
    case PushServiceError::Kind::Status: return "HTTP status " + std::to_string(error.status);
    case PushServiceError::Kind::UnreadableAnswer: return "unreadable answer, HTTP status " + std::to_string(error.status);
    case PushServiceError::Kind::NoPlayer: return "no player";
    }
    return "unknown failure";
}

void ReadPushClientAnswer(const std::string& body, std::u16string* deviceId, std::u16string* platformName) {
    const auto root = jsonread::ParseObject(body, jsonread::Syntax::kLenient);
    if (!root) return;
    if (const auto v = jsonread::StringMember(*root, "deviceId")) *deviceId = platform::FromAnsiCodePage(*v);
    if (const auto v = jsonread::StringMember(*root, "platform")) *platformName = platform::FromAnsiCodePage(*v);
}

std::optional<std::u16string> ReadUserNameAnswer(const std::string& body) {
    const auto root = jsonread::ParseObject(body, jsonread::Syntax::kLenient);
    if (!root) return std::nullopt;
    if (const auto name = jsonread::StringMember(*root, "name")) return platform::Utf8ToUtf16(*name);
    return std::nullopt;
}

PushServiceClient::PushServiceClient(PushServiceSettings settings, IPlayerFunctions* player, std::u16string deviceId,
                                     std::u16string platform, PushClientState state)
    : settings_(std::move(settings)), player_(player), deviceId_(std::move(deviceId)), platform_(std::move(platform)),
      state_(std::move(state)) {}

std::optional<PushServiceError> PushServiceClient::Register() {
    const std::u16string body = Body({Text(u"platform", platform_), Text(u"deviceId", deviceId_),
                                      Text(u"pushToken", deviceId_), Flag(u"canTakeEventPush", true),
                                      Flag(u"canTakeBroadcastingPush", true),
                                      Text(u"platformVersion", PlatformVersion())});
    return OutcomeOf(
        Run(settings_, player_, {"push client registration", u"POST", kPushClientsPath, kJsonContentType, body, true}));
}

std::optional<PushServiceError> PushServiceClient::Update() {
    const std::u16string deviceId = GetDeviceId(player_, false);
    const std::u16string path = std::u16string(kPushClientsPath) + u"/" + deviceId + u"@" + kPlatformText;
    const std::u16string body = Body({Text(u"pushToken", deviceId), Flag(u"canTakeEventPush", true),
                                      Flag(u"canTakeBroadcastingPush", true)});
    std::u16string id, plat;
    PushServiceError lastFailure;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The first update of a device the service has no record of yet answers 404; the record is made next.
        const auto expected = attempt == 0 ? Exchange::Expected::NotFound : Exchange::Expected::Nothing;
        const Answer answer =
            Run(settings_, player_, {"push client update", u"PUT", path, kJsonContentType, body, false, expected});
        if (answer.body) ReadPushClientAnswer(*answer.body, &id, &plat);
        if (!id.empty() && !plat.empty()) break;
        lastFailure = FailureOf(answer);
        Register();
    }
    state_.registeredDeviceId = id;
    state_.registeredPlatform = plat;
    if (!IsRegistered()) return lastFailure;
    state_.registeredInRun = true;
    platform::WriteJournal(platform::JournalEvent::PushClientRegistered);
    return std::nullopt;
}

std::optional<PushServiceError> PushServiceClient::FetchUserName() {
    const Answer answer = Run(settings_, player_, {"user name request", u"GET", kUserNamePath, u"", u"", false});
    if (answer.body) {
        if (const auto name = ReadUserNameAnswer(*answer.body)) {
            state_.userName = *name;
            return std::nullopt;
        }
    }
    return FailureOf(answer);
}

std::optional<PushServiceError> PushServiceClient::Logout() {
    std::optional<PushServiceError> failure;
    if (IsRegistered() && !player_) {
        failure = PushServiceError{PushServiceError::Kind::NoPlayer};
    } else if (IsRegistered()) {
        const std::u16string path = std::u16string(kPushClientsPath) + u"/" + state_.registeredDeviceId + u"@" +
                                    state_.registeredPlatform + u"/logout";
        failure = OutcomeOf(Run(settings_, player_, {"push client logout", u"POST", path, u"", u"", false}));
        platform::WriteJournal(platform::JournalEvent::PushClientLoggedOut);
        state_.registeredDeviceId.clear();
        state_.registeredPlatform.clear();
    }
    state_.userName.clear();
    return failure;
}

std::optional<PushServiceError> PushServiceClient::Release() {
    const std::u16string path = std::u16string(kPushClientsPath) + u"/" + deviceId_ + u"@" + platform_;
    const std::u16string body = Body({Flag(u"canTakeEventPush", false), Flag(u"canTakeBroadcastingPush", false)});
    // Sent at every exit; the service may well not know a device that never registered.
    return OutcomeOf(Run(settings_, player_,
                         {"push client release", u"PUT", path, kJsonContentType, body, true,
                          state_.registeredInRun ? Exchange::Expected::Nothing : Exchange::Expected::AnyStatus}));
}
