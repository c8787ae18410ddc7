#include "pushchannel/push_channel.h"

#include <MQTTClient.h>

#include "app/app_state.h"
#include "platform/memory.h"
#include "pushchannel/push_message.h"

namespace {

// Runs on a thread that the library starts for it: only hands the reset to the main thread, whose
// window arms TIMER_RESET_CONNECTION.
void OnConnectionLost(void* /*context*/, char* /*cause*/) {
    const platform::HWND window = __atomic_load_n(&g_app.window, __ATOMIC_ACQUIRE);
    if (window) platform::PostMessage(window, WM_ARM_CONNECTION_RESET, 0, 0);
}

// Nothing is ever published.
void OnDeliveryComplete(void* /*context*/, MQTTClient_deliveryToken /*token*/) {}

std::string ServerUri() {
    return "tcp://" + g_app.settings.mqttBrokerHost + ":" + std::to_string(g_app.settings.mqttBrokerPort);
}

} // namespace

bool ConnectPushChannel(const std::string& clientId) {
    // Payloads of any size arrive on the library's thread; its copies of them must not stay resident.
    platform::LimitHeapRetention();
    const std::string uri = ServerUri();
    if (MQTTClient_create(&g_app.mqttClient, uri.c_str(), clientId.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
        MQTTCLIENT_SUCCESS)
        return false;
    if (MQTTClient_setCallbacks(g_app.mqttClient, nullptr, OnConnectionLost, OnMessageArrived, OnDeliveryComplete) !=
        MQTTCLIENT_SUCCESS)
        return false;

    MQTTClient_connectOptions options = MQTTClient_connectOptions_initializer;
    options.struct_version = 5;
    options.keepAliveInterval = 60;
    options.cleansession = 1;
    options.reliable = 1;
    options.will = nullptr;
    // Empty, not absent: the CONNECT packet carries an empty user name and password.
    options.username = "";
    options.password = "";
    options.connectTimeout = 30;
    options.retryInterval = 20;
    options.ssl = nullptr;
    options.serverURIcount = 0;
    options.serverURIs = nullptr;
    options.MQTTVersion = MQTTVERSION_DEFAULT;
    options.binarypwd.len = 0;
    options.binarypwd.data = nullptr;
    BeginConnectingPushChannel();
    const int connected = MQTTClient_connect(g_app.mqttClient, &options);
    EndConnectingPushChannel();
    return connected == MQTTCLIENT_SUCCESS;
}

void ClosePushChannel() {
    if (!g_app.mqttClient) return;
    BeginClosingPushChannel();
    MQTTClient_disconnect(g_app.mqttClient, 0);
    MQTTClient_destroy(&g_app.mqttClient);
    g_app.mqttClient = nullptr;
    EndClosingPushChannel();
}

bool IsPushChannelConnected() { return g_app.mqttClient && MQTTClient_isConnected(g_app.mqttClient) == 1; }
