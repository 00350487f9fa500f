/* Loading of device.conf and server.conf into the configuration bundle. */
#include "UPnPConfig.h"
#include "UtilsConfigFile.h"
#include "UtilsLog.h"

#include <arpa/inet.h>
#include <assert.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

/* Reads two configuration files into one heap-allocated bundle and frees it again. Constant tables
   tie each key, or each position inside a record, to a type and a field offset; loadConfig hands
   them to config_read_file and the release functions hand the same tables to config_release, so a
   field and its row have to change together. After the read, subnet texts are turned into numbers
   and an autoplay entry of "none" is cleared. Failures past the first allocation go through
   releaseConfig, which copes with a half-filled bundle. */
#define TEXT_KEY(record, field) \
    {.name = #field, .flags = CONFIG_TYPE_STRING, .offset = offsetof(record, field)}

static const ConfigParam device_table[] = {
    TEXT_KEY(DeviceConfig, friendlyName),
    TEXT_KEY(DeviceConfig, manufacturer),
    TEXT_KEY(DeviceConfig, manufacturerURL),
    TEXT_KEY(DeviceConfig, modelDescription),
    TEXT_KEY(DeviceConfig, modelName),
    TEXT_KEY(DeviceConfig, modelNumber),
    TEXT_KEY(DeviceConfig, modelURL),
    TEXT_KEY(DeviceConfig, UDN),
    TEXT_KEY(DeviceConfig, serialNumber),
};

/* Offsets count from the start of the nested record, not of ServerConfig. The autoPlay struct has
   no type name to give to offsetof, so its own offset is subtracted from that of each field. */
static const ConfigParam autoplay_table[] = {
    {.position = 1, .flags = CONFIG_TYPE_STRING, .offset = offsetof(ServerConfig, autoPlay.title) -
                                                           offsetof(ServerConfig, autoPlay)},
    {.position = 2, .flags = CONFIG_TYPE_STRING, .offset = offsetof(ServerConfig, autoPlay.deviceUDN) -
                                                           offsetof(ServerConfig, autoPlay)},
};

static const ConfigParam icon_table[] = {
    {.position = 1, .flags = CONFIG_TYPE_STRING, .offset = offsetof(UPnPIconConfig, url)},
    {.position = 2, .flags = CONFIG_TYPE_STRING, .offset = offsetof(UPnPIconConfig, path)},
    {.position = 3, .flags = CONFIG_TYPE_INT, .offset = offsetof(UPnPIconConfig, width)},
    {.position = 4, .flags = CONFIG_TYPE_INT, .offset = offsetof(UPnPIconConfig, height)},
    {.position = 5, .flags = CONFIG_TYPE_STRING | CONFIG_OPTIONAL,
     .offset = offsetof(UPnPIconConfig, mimetype), .def = {.s = "image/jpeg"}},
};

/* Rows without CONFIG_OPTIONAL name required keys, and TEXT_KEY sets no such flag, so
   presentationURL is written out. The nested_count values are plain numbers: a row added to
   autoplay_table or icon_table does not count until its number here is raised as well. */
static const ConfigParam server_table[] = {
    {.name = "port", .flags = CONFIG_TYPE_INT, .offset = offsetof(ServerConfig, port)},
    {.name = "presentationURL", .flags = CONFIG_TYPE_STRING | CONFIG_OPTIONAL,
     .offset = offsetof(ServerConfig, presentationURL)},
    TEXT_KEY(ServerConfig, titleLive),
    TEXT_KEY(ServerConfig, titleArchive),
    TEXT_KEY(ServerConfig, titleArchiveToday),
    TEXT_KEY(ServerConfig, titleArchiveWeek),
    TEXT_KEY(ServerConfig, titleArchiveMonth),
    TEXT_KEY(ServerConfig, titleArchiveOlder),
    TEXT_KEY(ServerConfig, sourceInfo),
    {.name = "autoPlay", .flags = CONFIG_TYPE_RECORD | CONFIG_OPTIONAL,
     .offset = offsetof(ServerConfig, autoPlay), .nested = autoplay_table, .nested_count = 2},
    {.name = "icon", .flags = CONFIG_TYPE_RECORD | CONFIG_ARRAY | CONFIG_OPTIONAL,
     .offset = offsetof(ServerConfig, icons), .max_count = UPNP_MAX_ICONS,
     .count_offset = offsetof(ServerConfig, iconCount), .element_size = sizeof(UPnPIconConfig),
     .nested = icon_table, .nested_count = 5},
    {.name = "networkInterface", .flags = CONFIG_TYPE_STRING | CONFIG_ARRAY,
     .offset = offsetof(ServerConfig, networkInterface), .max_count = UPNP_MAX_INTERFACES,
     .count_offset = offsetof(ServerConfig, networkInterfaceCount), .element_size = sizeof(char *)},
    {.name = "adminSubnet", .flags = CONFIG_TYPE_STRING | CONFIG_ARRAY | CONFIG_OPTIONAL,
     .offset = offsetof(ServerConfig, adminSubnet), .max_count = UPNP_MAX_ADMIN_SUBNETS,
     .count_offset = offsetof(ServerConfig, adminSubnetCount), .element_size = sizeof(char *)},
};

#define ROWS(table) ((int)(sizeof(table) / sizeof((table)[0])))

/* Callback for both reads. It knows the line but not the file, so loadConfig logs the path right
   after a failed read. */
static void config_line_error(int line, const char *message)
{
    log_printf(LOG_ERR, "Bad configuration at line %d: %s", line, message);
}

void releaseDeviceConf(DeviceConfig *config)
{
    if (!config)
        return;
    config_release(config, device_table, ROWS(device_table));
    free(config);
}

void releaseServerConf(ServerConfig *config)
{
    if (!config)
        return;
    config_release(config, server_table, ROWS(server_table));
    free(config);
}

void releaseConfig(UPnPConf *conf)
{
    if (!conf)
        return;
    log_printf(LOG_INFO, "Release configs.");
    releaseDeviceConf(conf->device);
    releaseServerConf(conf->server);
    free(conf->livestreamFile);
    free(conf->archiveFile);
    free(conf);
}

/* "a.b.c.d/bits" (or a bare address for one host) into network and mask. */
static int parse_subnet(const char *text, uint32_t *network, uint32_t *mask)
{
    /* INET_ADDRSTRLEN is 16 with the final nul, so 15 characters fit, enough for 255.255.255.255.
       An empty address, as in "/24", is refused too. */
    char address[INET_ADDRSTRLEN];
    const char *slash = strchr(text, '/');
    size_t n = slash ? (size_t)(slash - text) : strlen(text);
    if (n == 0 || n >= sizeof(address))
        return -1;
    memcpy(address, text, n);
    address[n] = '\0';
    struct in_addr parsed;
    if (inet_pton(AF_INET, address, &parsed) != 1)
        return -1;
    long bits = 32;
    if (slash) {
        char *end;
        bits = strtol(slash + 1, &end, 10);
        /* Refuses a slash with no digits after it, trailing text such as "24x", and prefixes
           outside 0 to 32. Zero bits needs its own case in the mask below, because shifting a
           32-bit value by 32 is undefined in C. */
        if (end == slash + 1 || *end || bits < 0 || bits > 32)
            return -1;
    }
    *mask = bits == 0 ? 0 : htonl(0xffffffffu << (32 - bits));
    *network = parsed.s_addr & *mask;
    return 0;
}

/* Passing a null pointer to %s is undefined, and both autoplay texts may be unset. */
static const char *shown(const char *text)
{
    return text ? text : "(null)";
}

UPnPConf *loadConfig(const char *device_path, const char *server_path, const char *livestream_file,
                     const char *archive_file)
{
    assert(device_path && server_path);
    /* Zero-filled, so that releaseConfig can be called at any later point and finds null in
       whatever was not reached yet. */
    UPnPConf *conf = calloc(1, sizeof(*conf));
    if (!conf)
        return NULL;

    log_printf(LOG_DEBUG, "Loading device.conf");
    conf->device = calloc(1, sizeof(*conf->device));
    if (!conf->device ||
        config_read_file(device_path, conf->device, device_table, ROWS(device_table),
                         config_line_error) < 0) {
        log_printf(LOG_ERR, "Failed to load device configuration from '%s'", device_path);
        releaseConfig(conf);
        return NULL;
    }

    log_printf(LOG_DEBUG, "Loading server.conf");
    conf->server = calloc(1, sizeof(*conf->server));
    if (!conf->server ||
        config_read_file(server_path, conf->server, server_table, ROWS(server_table),
                         config_line_error) < 0) {
        log_printf(LOG_ERR, "Failed to load server configuration from '%s'", server_path);
        releaseConfig(conf);
        return NULL;
    }

    ServerConfig *server = conf->server;
    for (int i = 0; i < server->adminSubnetCount; i++) {
        /* The parsed pair goes to the same index as its text. One bad entry rejects the entire
           configuration. */
        if (parse_subnet(server->adminSubnet[i], &server->adminNetwork[i], &server->adminMask[i]) < 0) {
            log_printf(LOG_ERR, "Bad configuration: invalid adminSubnet '%s'", server->adminSubnet[i]);
            log_printf(LOG_ERR, "Failed to load server configuration from '%s'", server_path);
            releaseConfig(conf);
            return NULL;
        }
    }
    log_printf(LOG_DEBUG, "Autoplay Info: title = '%s', device = '%s'", shown(server->autoPlay.title),
               shown(server->autoPlay.deviceUDN));
    /* One "none" is enough to switch both off: title "none" with a real device UDN leaves both
       null. The pointers are cleared after the free because releaseServerConf later goes over the
       same fields. */
    if (server->autoPlay.title && server->autoPlay.deviceUDN &&
        (strcmp(server->autoPlay.title, "none") == 0 ||
         strcmp(server->autoPlay.deviceUDN, "none") == 0)) {
        free(server->autoPlay.title);
        free(server->autoPlay.deviceUDN);
        server->autoPlay.title = NULL;
        server->autoPlay.deviceUDN = NULL;
        log_printf(LOG_DEBUG, "    Reset values to NULL");
    }

    /* A path not given stays null in the bundle; a given one is copied, so the caller keeps its
       own string. */
    if ((livestream_file && !(conf->livestreamFile = strdup(livestream_file))) ||
        (archive_file && !(conf->archiveFile = strdup(archive_file)))) {
        releaseConfig(conf);
        return NULL;
    }
    log_printf(LOG_DEBUG, "Loading configs is done");
    return conf;
}
