// A bare client for the desktop-notification benchmark: the same Paho library as the notifier, and each
// push it receives shown by one Notify over sd-bus with the arguments the notifier sends for it, and
// nothing else (no filtering, no lists, no wait for the notification's end).
//   bare_notify_client BROKER_PORT CLIENT_ID APP_NAME ICON DESKTOP_ENTRY CLICK_LABEL
// Prints "ready" once connected; ends with SIGTERM or SIGINT.
#include <json/json.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <memory>
#include <string>

#include "bare_paho.h"
#include "platform/shell.h"

namespace res {
extern const platform::IconResource kIcon107;
}

namespace {

// Opened in main before the MQTT client connects and closed after that client is destroyed,
// because Arrived uses it from Paho's callback thread in between.
sd_bus* g_bus = nullptr;
const char* g_appName = "";
const char* g_icon = "";
const char* g_desktopEntry = "";
const char* g_clickLabel = "";

// Adds one dictionary entry, so the caller must already have an a{sv} array open. Once a step
// fails, r stays negative, the later steps are skipped and that error is returned.
int AppendImage(sd_bus_message* m, const platform::IconImage& image) {
    int r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", "image-data");
    if (r >= 0) r = sd_bus_message_open_container(m, 'v', "(iiibiiay)");
    if (r >= 0) r = sd_bus_message_open_container(m, 'r', "iiibiiay");
    // Stride, alpha flag, bits per sample and channels describe packed RGBA: a 48x48 image has a
    // stride of 192 and 9216 data bytes.
    if (r >= 0) r = sd_bus_message_append(m, "iiibii", image.width, image.height, image.width * 4, 1, 8, 4);
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', image.rgba, static_cast<std::size_t>(image.width) * image.height * 4);
    // Closes the struct, the variant and the entry, innermost first.
    for (int i = 0; i < 3 && r >= 0; ++i) r = sd_bus_message_close_container(m);
    return r;
}

// Builds the call step by step under the same r chain, then waits up to 5 s for the reply, so the
// callback thread handles one push at a time.
void Notify(const std::string& title, const std::string& body, int expireMs) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(g_bus, &m, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                           "org.freedesktop.Notifications", "Notify");
    if (r >= 0) r = sd_bus_message_append(m, "susss", g_appName, 0u, g_icon, title.c_str(), body.c_str());
    // The 2 counts strings, not actions: an action is a key followed by its label.
    if (r >= 0) r = sd_bus_message_append(m, "as", 2, "default", g_clickLabel);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "desktop-entry", "s", g_desktopEntry);
    const platform::IconResource& icon = res::kIcon107;
    // Takes the last image of the resource, which must therefore hold at least one.
    if (r >= 0) r = AppendImage(m, icon.images[icon.imageCount - 1]);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_append(m, "i", expireMs);
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (r >= 0 && sd_bus_call(g_bus, m, 5'000'000, &error, &reply) < 0)
        std::fprintf(stderr, "Notify: %s\n", error.message ? error.message : "failed");
    // These calls accept null or an unset error, so one cleanup serves success and a failure at
    // any step.
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(m);
}

// Looks up the notice under the member that push_type names: with "all_push", title and
// description come from root["all_push"]. A payload that doesn't parse to an object shows nothing
// but is still freed.
int Arrived(void*, char* topic, int, MQTTClient_message* message) {
    Json::Value root;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    const char* text = static_cast<const char*>(message->payload);
    if (reader->parse(text, text + message->payloadlen, &root, &errors) && root.isObject()) {
        const Json::Value& notice = root[root["push_type"].asString()];
        // Without an expiry the notification gets 5000 ms; a longer one is capped, so 90000
        // becomes 60000.
        const int expire = root.isMember("expireTimeMillis") ? root["expireTimeMillis"].asInt() : 5000;
        Notify(notice["title"].asString(), notice["description"].asString(), std::min(expire, 60000));
    }
    // Returning 1 tells Paho the message was taken, which leaves both frees to this callback; 0
    // would make Paho deliver it again.
    MQTTClient_freeMessage(&message);
    MQTTClient_free(topic);
    return 1;
}

void Lost(void*, char*) {}

} // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s BROKER_PORT CLIENT_ID APP_NAME ICON DESKTOP_ENTRY CLICK_LABEL\n", argv[0]);
        return 2;
    }
    // Set before connecting, since a push may arrive on another thread as soon as the subscription
    // is live.
    g_appName = argv[3];
    g_icon = argv[4];
    g_desktopEntry = argv[5];
    g_clickLabel = argv[6];
    // Blocked before the library's threads exist, so that they inherit the mask and the end is taken here.
    sigset_t ends;
    sigemptyset(&ends);
    sigaddset(&ends, SIGTERM);
    sigaddset(&ends, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ends, nullptr);
    if (sd_bus_open_user(&g_bus) < 0) {
        std::fprintf(stderr, "no session bus\n");
        return 1;
    }
    MQTTClient client = bench::ConnectBarePaho(argv[1], argv[2], Arrived, Lost);
    if (!client) {
        std::fprintf(stderr, "did not connect\n");
        return 1;
    }
    std::printf("ready\n");
    // Stdout to a pipe is fully buffered, so without the flush a waiting parent would not see the
    // line.
    std::fflush(stdout);
    int signal = 0;
    sigwait(&ends, &signal);
    // The client goes first, so that no callback can still be using the bus when it is closed.
    MQTTClient_disconnect(client, 0);
    MQTTClient_destroy(&client);
    sd_bus_flush_close_unref(g_bus);
    return 0;
}
