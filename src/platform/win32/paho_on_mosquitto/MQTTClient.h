// The synchronous MQTT client calls that the push channel makes, for the Windows build when no Paho MQTT C
// for Windows is supplied: the same names, types and values as Paho's synchronous API, declared here only
// as far as the program uses them, and implemented on libmosquitto by paho_on_mosquitto.cpp.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef void* MQTTClient;
typedef int MQTTClient_deliveryToken;
typedef int MQTTClient_token;

#define MQTTCLIENT_SUCCESS 0
#define MQTTCLIENT_FAILURE (-1)
#define MQTTCLIENT_DISCONNECTED (-3)
#define MQTTCLIENT_BAD_UTF8_STRING (-5)
#define MQTTCLIENT_NULL_PARAMETER (-6)
#define MQTTCLIENT_BAD_STRUCTURE (-8)
#define MQTTCLIENT_BAD_PROTOCOL (-14)

#define MQTTCLIENT_PERSISTENCE_DEFAULT 0
#define MQTTCLIENT_PERSISTENCE_NONE 1

#define MQTTVERSION_DEFAULT 0
#define MQTTVERSION_3_1 3
#define MQTTVERSION_3_1_1 4

typedef struct {
    char struct_id[4]; // "MQTM"
    int struct_version;
    int payloadlen;
    void* payload;
    int qos;
    int retained;
    int dup;
    int msgid;
} MQTTClient_message;

// Neither a last will nor TLS is offered; the options carry null pointers of these types.
typedef struct MQTTClient_willOptions MQTTClient_willOptions;
typedef struct MQTTClient_SSLOptions MQTTClient_SSLOptions;

typedef struct {
    char struct_id[4]; // "MQTC"
    int struct_version;
    int keepAliveInterval;
    int cleansession;
    int reliable;
    MQTTClient_willOptions* will;
    const char* username;
    const char* password;
    int connectTimeout;
    int retryInterval;
    MQTTClient_SSLOptions* ssl;
    int serverURIcount;
    char* const* serverURIs;
    int MQTTVersion;
    struct {
        const char* serverURI;
        int MQTTVersion;
        int sessionPresent;
    } returned;
    struct {
        int len;
        const void* data;
    } binarypwd;
} MQTTClient_connectOptions;

#define MQTTClient_connectOptions_initializer                                                                     \
    {{'M', 'Q', 'T', 'C'}, 5, 60, 1, 1, 0, 0, 0, 30, 0, 0, 0, 0, MQTTVERSION_DEFAULT, {0, 0, 0}, {0, 0}}

typedef void MQTTClient_connectionLost(void* context, char* cause);
typedef int MQTTClient_messageArrived(void* context, char* topicName, int topicLen, MQTTClient_message* message);
typedef void MQTTClient_deliveryComplete(void* context, MQTTClient_deliveryToken dt);

int MQTTClient_create(MQTTClient* handle, const char* serverURI, const char* clientId, int persistence_type,
                      void* persistence_context);
int MQTTClient_setCallbacks(MQTTClient handle, void* context, MQTTClient_connectionLost* cl,
                            MQTTClient_messageArrived* ma, MQTTClient_deliveryComplete* dc);
int MQTTClient_connect(MQTTClient handle, MQTTClient_connectOptions* options);
int MQTTClient_isConnected(MQTTClient handle);
int MQTTClient_disconnect(MQTTClient handle, int timeout);
void MQTTClient_destroy(MQTTClient* handle);
void MQTTClient_freeMessage(MQTTClient_message** msg);
void MQTTClient_free(void* ptr);

#ifdef __cplusplus
}
#endif
