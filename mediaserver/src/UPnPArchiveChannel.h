/* One recording channel of the archive: the recordings of its folder sorted
 * into four age containers, rescanned on the first request after a change.
 *
 * The folder holds the recorder's files "VGA.<start>.<prefix>.<ext>"; a
 * file with a marker "<folder>/.rec/<name>.tmp" is still being written,
 * and "<folder>/.meta.<name>/ATTR_NAME" may hold its title. */
#ifndef UPNP_ARCHIVE_CHANNEL_H
#define UPNP_ARCHIVE_CHANNEL_H

#include <stdint.h>
#include <sys/stat.h>

#include "UPnPContentDirectory.h"
#include "UtilsFileNotify.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ARCHIVE_AGE_COUNT 4
#define ARCHIVE_MAX_MASKS 10
#define ARCHIVE_DEFAULT_MASK "*.ts"
#define ARCHIVE_MARKER_FOLDER ".rec"
#define ARCHIVE_META_PREFIX ".meta."

enum { ARCHIVE_AGE_TODAY, ARCHIVE_AGE_WEEK, ARCHIVE_AGE_MONTH, ARCHIVE_AGE_OLDER };

typedef struct archive_channel_params_t {
    char *title;
    char *directory;
    char *url_template; /* "[fname]" and "[ip]" are filled in per file */
    char *masks[ARCHIVE_MAX_MASKS];
    int mask_count;
    char *age_titles[ARCHIVE_AGE_COUNT];
    int age_count;
    int channel_id;
} archive_channel_params_t;

/* Blanks are removed from the mask text, which is then split at "+" (the
 * first ten masks count). Null when memory runs out. */
archive_channel_params_t *archive_channel_params_create(const char *title, const char *directory,
                                                        const char *masks, const char *url_template,
                                                        const char *const age_titles[ARCHIVE_AGE_COUNT],
                                                        int channel_id);
void archive_channel_params_free(archive_channel_params_t *params);

typedef struct archive_file_info_t {
    char file_name[256];
    char title[256];
    int64_t size;
    int64_t start_time;
    int duration;
} archive_file_info_t;

/* The name, title, size, start time and duration of a recording file. */
int get_archive_file_info(const char *path, archive_file_info_t *info);

/* Age class of a start time seen at now. */
typedef int (*archive_age_classifier_t)(int64_t start_time, int64_t now);
int archive_age_class(int64_t start_time, int64_t now);

typedef struct archive_channel_cd_t {
    content_directory_t base;
    archive_channel_params_t *params;
    cd_item_t *root;
    cd_item_t *items;
    struct {
        const char *title;
        cd_item_t *container;
        cd_item_t *last; /* its last item while a scan fills it */
    } ages[ARCHIVE_AGE_COUNT];
    int outdated;
    int next_item_id;
    cd_update_state_t update_state;
    cd_container_update_t containers[ARCHIVE_AGE_COUNT + 1];
    archive_age_classifier_t classify;
    notify_data_t *watch;        /* recording files of the folder */
    notify_data_t *folder_watch; /* the marker folder appearing */
    notify_data_t *marker_watch; /* markers coming and going */
} archive_channel_cd_t;

/* Takes over params; null when it cannot be made (params are freed). */
archive_channel_cd_t *create_archive_channel_cd(struct upnp_server_t *server, archive_channel_params_t *params);
/* (Re)starts the watches of the channel's folder; 0, or -1 when the folder
 * cannot be watched. */
int archive_channel_watch(archive_channel_cd_t *channel);
/* Marks the channel for a rescan and counts a change of its containers;
 * the caller announces it once no directory lock is held. */
void archive_channel_changed(archive_channel_cd_t *channel);
/* Whether a name matches one of the channel's masks. */
int archive_channel_matches(const archive_channel_cd_t *channel, const char *name);

#ifdef __cplusplus
}
#endif

#endif
