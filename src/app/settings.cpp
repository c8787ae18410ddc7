/*
 * Copies the QN_DEFAULT_* build values into a fresh HostSettings, replacing even the member
 * default of mqttBrokerPort, and returns the record by value.
 */
#include "app/settings.h"

#include "qn_settings.h"

HostSettings HostSettings::BuiltIn() {
    HostSettings s;
    s.pushApiHost = QN_DEFAULT_PUSH_API_HOST;
    s.mqttBrokerHost = QN_DEFAULT_MQTT_BROKER_HOST;
    s.mqttBrokerPort = QN_DEFAULT_MQTT_BROKER_PORT;
    s.liveLinkHost = QN_DEFAULT_LIVE_LINK_HOST;
    s.trustAnchorsFile = QN_DEFAULT_TRUST_ANCHORS;
    s.httpsCaFile = QN_DEFAULT_HTTPS_CA_FILE;
    s.playerDirs = QN_DEFAULT_PLAYER_DIRS;
    return s;
}
