// The one MQTT connection to the push broker (AppState.mqttClient), driven by the window's timers.
#pragma once

#include <string>

// Creates the client and connects with the client id; the client stays in AppState.mqttClient even when
// the connect fails. Main thread only.
bool ConnectPushChannel(const std::string& clientId);
// Disconnects (time-out 0) and destroys the client; AppState.mqttClient becomes null.
void ClosePushChannel();
// MQTTClient_isConnected of the current client; false without one.
bool IsPushChannelConnected();
