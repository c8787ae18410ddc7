// The push-client record on the push service (HTTPS REST on AppState.settings.pushApiHost).
#pragma once

#include <optional>
#include <string>

void RegisterPushClient();
bool UpdatePushClient();
void FetchUserName();
void LogoutPushClient();
void ReleasePushClient();

// The service's answers, read from a response body (the text up to its first NUL, as the client hands it
// on). The record's answer sets *deviceId and *platformName from its "deviceId" and "platform" when each is
// a JSON string and leaves the other alone; nothing changes when the body is not a JSON object.
void ReadPushClientAnswer(const std::string& body, std::u16string* deviceId, std::u16string* platformName);
// The account's name: the answer's "name" when it is a JSON string.
std::optional<std::u16string> ReadUserNameAnswer(const std::string& body);
