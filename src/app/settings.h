// The host settings of the program: fixed at build time (CMake cache variables QN_*), held here in one
// record so that every part reads them from AppState.settings and tests can construct parts with their own.
#pragma once

#include <string>
#include <vector>

struct HostSettings {
    std::string pushApiHost;      // PushApiHost: REST API and tracking addresses, host with optional ":port"
    std::string mqttBrokerHost;   // MqttBrokerHost
    int mqttBrokerPort = 1883;
    std::string liveLinkHost;     // LiveLinkHost
    std::string trustAnchorsFile; // extra trust anchors (and CRLs) for the player module's signature; empty: none
    std::string httpsCaFile;      // extra CAs for the push service's TLS; empty: none
    // Where an installed player keeps its module, program and sound, searched in this order when no folder
    // from the program's own upwards holds the module (absolute folders).
    std::vector<std::string> playerDirs;

    // The values this program was built with.
    static HostSettings BuiltIn();
};
