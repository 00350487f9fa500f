/* The configuration bundle of mediaserver: device.conf and server.conf. */
#ifndef UPNP_CONFIG_H
#define UPNP_CONFIG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UPNP_DEVICE_CONF_PATH "/etc/upnp/device.conf"
#define UPNP_SERVER_CONF_PATH "/etc/upnp/server.conf"
#define UPNP_MAX_ICONS 4
#define UPNP_MAX_INTERFACES 3
#define UPNP_MAX_ADMIN_SUBNETS 4

typedef struct DeviceConfig {
    char *friendlyName;
    char *manufacturer;
    char *manufacturerURL;
    char *modelDescription;
    char *modelName;
    char *modelNumber;
    char *modelURL;
    char *UDN;
    char *serialNumber;
} DeviceConfig;

typedef struct UPnPIconConfig {
    char *url;      /* served at "/" + url */
    char *path;
    int32_t width;
    int32_t height;
    char *mimetype;
} UPnPIconConfig;

typedef struct ServerConfig {
    char actualIP[16]; /* dotted address of the first usable interface, set by the device stack */
    int32_t port;      /* 0: a random port */
    char *presentationURL;
    UPnPIconConfig icons[UPNP_MAX_ICONS];
    int32_t iconCount;
    struct {
        char *title;
        char *deviceUDN;
    } autoPlay;
    char *titleLive;
    char *titleArchive;
    char *titleArchiveToday;
    char *titleArchiveWeek;
    char *titleArchiveMonth;
    char *titleArchiveOlder;
    char *networkInterface[UPNP_MAX_INTERFACES];
    int32_t networkInterfaceCount;
    char *sourceInfo;
    /* Networks besides loopback whose hosts may use the web API, as
     * "address/bits" texts and their parsed forms (network order). */
    char *adminSubnet[UPNP_MAX_ADMIN_SUBNETS];
    int32_t adminSubnetCount;
    uint32_t adminNetwork[UPNP_MAX_ADMIN_SUBNETS];
    uint32_t adminMask[UPNP_MAX_ADMIN_SUBNETS];
} ServerConfig;

typedef struct UPnPConf {
    DeviceConfig *device;
    ServerConfig *server;
    char *livestreamFile;
    char *archiveFile;
} UPnPConf;

/* A new bundle, or null after logging why. Both paths are required. */
UPnPConf *loadConfig(const char *device_path, const char *server_path, const char *livestream_file,
                     const char *archive_file);
void releaseDeviceConf(DeviceConfig *config);
void releaseServerConf(ServerConfig *config);
void releaseConfig(UPnPConf *conf);

#ifdef __cplusplus
}
#endif

#endif
