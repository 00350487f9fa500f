/* The live-stream content directory: one container with an item per line
 * of the live-stream list file, reloaded whenever the file changes. */
#ifndef UPNP_LIVESTREAMS_H
#define UPNP_LIVESTREAMS_H

#include "UPnPContentDirectory.h"
#include "UtilsFileNotify.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct livestreams_cd_t {
    content_directory_t base;
    char *path;
    char *directory;
    char *file_name;
    char *title;
    int base_id;
    cd_item_t *tree; /* null after a failed load */
    notify_data_t *watch;
    int created; /* the first load is done; later ones count as changes */
    cd_update_state_t update_state;
    cd_container_update_t container;
} livestreams_cd_t;

content_directory_t *livestreams_cd_create(struct upnp_server_t *server, const char *title, int base_id,
                                           const char *path);
/* 0, or -1 when the list could not be read (the directory then has no tree). */
int load_streams(livestreams_cd_t *cd, const char *path);

#ifdef __cplusplus
}
#endif

#endif
