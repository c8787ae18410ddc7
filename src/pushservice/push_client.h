// The push-client record on the push service (HTTPS REST on AppState.settings.pushApiHost).
#pragma once

void RegisterPushClient();
bool UpdatePushClient();
void FetchUserName();
void LogoutPushClient();
void ReleasePushClient();
