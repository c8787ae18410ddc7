// The bare Paho clients beside which the benchmarks measure the notifier: connected to the local broker
// with the options the notifier's channel uses, and nothing of the notifier in them.
#pragma once

#include <MQTTClient.h>

#include <string>

namespace bench {

// Null when the client cannot be made or does not connect.
inline MQTTClient ConnectBarePaho(const std::string& port, const char* clientId, MQTTClient_messageArrived* arrived,
                                  MQTTClient_connectionLost* lost) {
    MQTTClient client = nullptr;
    const std::string uri = "tcp://127.0.0.1:" + port;
    if (MQTTClient_create(&client, uri.c_str(), clientId, MQTTCLIENT_PERSISTENCE_NONE, nullptr) != MQTTCLIENT_SUCCESS)
        return nullptr;
    MQTTClient_setCallbacks(client, nullptr, lost, arrived, nullptr);
    MQTTClient_connectOptions options = MQTTClient_connectOptions_initializer;
    options.keepAliveInterval = 60;
    options.cleansession = 1;
    if (MQTTClient_connect(client, &options) != MQTTCLIENT_SUCCESS) {
        MQTTClient_destroy(&client);
        return nullptr;
    }
    return client;
}

} // namespace bench
