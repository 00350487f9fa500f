/* The archive content directory: the recording channels named by the
 * archive list file, each a channel directory of its own, under one root.
 * With a single channel its age containers stand under the root directly. */
#ifndef UPNP_ARCHIVE_H
#define UPNP_ARCHIVE_H

#include "UPnPArchiveChannel.h"
#include "UPnPContentDirectory.h"
#include "UtilsFileNotify.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ARCHIVE_MAX_CHANNELS 128

typedef struct archive_cd_t {
    content_directory_t base;
    cd_item_t *root;
    archive_channel_cd_t **channels;
    int channel_count;
    char *path;
    char *directory;
    char *file_name;
    notify_data_t *watch;
    cd_update_state_t update_state;
    /* One channel: its age containers are lent to the root (taken back
     * before the channel is touched), so no node stands in two trees. */
    int lent;
    /* A list reload counts as one change: the counts of the old channels
     * are kept here so the total never goes back. */
    int update_base;
    unsigned int reload_count;
} archive_cd_t;

content_directory_t *archive_cd_create(struct upnp_server_t *server, const char *title, int base_id,
                                       const char *path);
/* A folder appeared in the top-level archive directory: channels that
 * record there get their watches. */
void update_channel_notify(content_directory_t *archive, const char *folder);

#ifdef __cplusplus
}
#endif

#endif
