/* The live-stream content directory. */
#define _GNU_SOURCE
#include "UPnPLiveStreams.h"
#include "UPnPServer.h"
#include "UtilsCommon.h"
#include "UtilsConfigFile.h"
#include "UtilsLog.h"

#include <assert.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

/* Builds a content directory from a list file: livestreams_cd_create sets up the object, starts a
   watch on the file's directory and does the first load. A change to the file runs
   config_change_callback, which calls load_streams again to replace the whole tree under the base
   lock. Parsing is driven by stream_table, with new_stream supplying the item each line is stored
   in. The base class reaches the tree and the change counters through the hooks set at creation. */
#define INT_FIELD(pos, field)                                                                       \
    {.position = pos, .flags = CONFIG_TYPE_INT | CONFIG_OPTIONAL, .offset = offsetof(cd_item_t, field), \
     .def = {.i = 0}}
#define TEXT_FIELD(pos, field, fallback)                                                              \
    {.position = pos, .flags = CONFIG_TYPE_STRING | CONFIG_OPTIONAL, .offset = offsetof(cd_item_t, field), \
     .def = {.s = fallback}}

/* Offsets are into cd_item_t, so the object new_stream returns must be one. Title and url carry no
   CONFIG_OPTIONAL flag; the other columns have a fallback. */
static const ConfigParam stream_table[] = {
    {.position = 1, .flags = CONFIG_TYPE_STRING, .offset = offsetof(cd_item_t, title)},
    {.position = 2, .flags = CONFIG_TYPE_STRING, .offset = offsetof(cd_item_t, url)},
    INT_FIELD(3, width),
    INT_FIELD(4, height),
    INT_FIELD(5, bitrate),
    INT_FIELD(6, sample_frequency),
    INT_FIELD(7, nr_audio_channels),
    TEXT_FIELD(8, creator, ""),
    TEXT_FIELD(9, mime_type, CD_DEFAULT_MIME_TYPE),
    TEXT_FIELD(10, dlna_profile, CD_DEFAULT_DLNA_PROFILE),
};
#define STREAM_ROWS ((int)(sizeof(stream_table) / sizeof(stream_table[0])))

typedef struct stream_load {
    cd_item_t *root;
    int next_id;
    int last_id;
    cd_item_t *overflow; /* takes the lines beyond the id range */
} stream_load;

static void stream_line_error(int line, const char *message)
{
    log_printf(LOG_ERR, "Livestreams: bad configuration at line %d: %s\n", line, message);
}

/* Gives the list reader the item for the next line. It is already linked under the root when its
   fields are filled in. */
static void *new_stream(void *user, const char *line)
{
    (void)line;
    stream_load *load = user;
    if (load->next_id > load->last_id) {
        /* The id plan has room for this many streams only. */
        if (!load->overflow) {
            log_printf(LOG_WARNING, "Livestreams: more than %d streams, the rest is not offered\n",
                       CD_LIVESTREAMS_MAX_ITEMS);
            /* One spare item, kept out of the tree, absorbs every surplus line. Its presence also
               keeps the warning from repeating. */
            load->overflow = cd_create_item(-1, "", NULL);
        }
        return load->overflow;
    }
    cd_item_t *item = cd_create_item(load->next_id, "", NULL);
    if (!item)
        return NULL;
    /* The id advances only once an item exists, so a failed creation uses none up. */
    load->next_id++;
    cd_add_item(load->root, item);
    return item;
}

static void put_server_address(cd_item_t *root, const char *ip)
{
    for (cd_item_t *item = root->children; item; item = item->next) {
        char *url = replace_all(item->url, "[ip]", ip);
        if (url)
            assign_string(&item->url, url);
    }
}

static cd_item_t *new_root(livestreams_cd_t *cd)
{
    cd_item_t *root = cd_create_container(cd->base_id, cd->title);
    if (root)
        root->parent_id = 0;
    return root;
}

/* Drops the old tree first, so a failed read leaves none rather than the previous list. A missing
   file is no error: it gives an empty container and 0. */
int load_streams(livestreams_cd_t *cd, const char *path)
{
    content_directory_t *base = &cd->base;
    base->lock(base);
    int had_tree = cd->tree != NULL;
    cd_free_items(cd->tree);
    cd->tree = NULL;
    const char *ip = upnp_server_get_ip(base->server);
    log_printf(LOG_DEBUG, "Load streams. Server IP: '%s'\n", ip);
    int result = 0;
    if (config_file_exists(path)) {
        log_printf(LOG_INFO, "Loading livestreams configuration from file '%s'\n", path);
        /* The last id is inclusive: with a first id of 10 and room for 3 streams it is 12, and the
           fourth line goes to the overflow item. */
        stream_load load = {new_root(cd), cd->base_id + CD_LIVESTREAMS_ITEM_OFFSET,
                            cd->base_id + CD_LIVESTREAMS_ITEM_OFFSET + CD_LIVESTREAMS_MAX_ITEMS - 1, NULL};
        if (!load.root ||
            config_read_list(path, stream_table, STREAM_ROWS, new_stream, &load, stream_line_error) < 0) {
            cd_free_items(load.root);
            result = -1;
        } else {
            put_server_address(load.root, ip);
            cd->tree = load.root;
        }
        /* The overflow item hangs under no root, so freeing or keeping the tree does not cover it. */
        cd_free_items(load.overflow);
    } else {
        cd->tree = new_root(cd);
    }
    /* A load that takes the container away is a change too. */
    int changed = cd->created && (had_tree || cd->tree);
    /* The first load leaves the counters at 0, as created is still 0. Later, a failed load after a
       good one counts, but a second failure in a row does not: no tree before, none after. */
    if (changed) {
        cd->update_state.update_id++;
        cd->container.update_id++;
    }
    cd->created = 1;
    /* Unlocking comes before the server is told, so its handling of the update does not run under
       this lock. */
    base->unlock(base);
    if (changed)
        upnp_server_content_directory_updated(base->server);
    return result;
}

static void config_change_callback(void *object, const char *name, uint32_t mask)
{
    (void)mask;
    assert(object != NULL && "object != NULL");
    livestreams_cd_t *cd = object;
    /* The watch covers the whole directory, so events for other files are dropped here. */
    if (strcmp(name, cd->file_name) == 0) {
        log_printf(LOG_NOTICE, "Reloading livestreams configuration\n");
        load_streams(cd, cd->path);
    }
}

/* Returns the live tree, not a copy, and null after a failed load. The next load frees it, so a
   caller must hold the base lock while using the items. */
static cd_item_t *get_items(content_directory_t *base)
{
    return ((livestreams_cd_t *)base)->tree;
}

static cd_update_state_t *get_update_state(content_directory_t *base)
{
    return &((livestreams_cd_t *)base)->update_state;
}

static void destroy_livestreams_cd(content_directory_t *base)
{
    livestreams_cd_t *cd = (livestreams_cd_t *)base;
    /* The watch ends first because its callback uses the names, path and tree released below. */
    notify_stop(cd->watch, cd);
    cd->watch = NULL;
    free(cd->directory);
    free(cd->file_name);
    free(cd->path);
    free(cd->title);
    cd_free_items(cd->tree);
    cd->tree = NULL;
}

content_directory_t *livestreams_cd_create(struct upnp_server_t *server, const char *title, int base_id,
                                           const char *path)
{
    log_printf(LOG_DEBUG, "Create live stream content directory: '%s'\n", path ? path : "");
    if (!path)
        return NULL;
    livestreams_cd_t *cd = (livestreams_cd_t *)content_directory_create(server, sizeof(livestreams_cd_t));
    if (!cd)
        return NULL;
    content_directory_t *base = &cd->base;
    base->destroy = destroy_livestreams_cd;
    base->get_items = get_items;
    base->get_update_state = get_update_state;
    base->type = CD_TYPE_LIVESTREAMS;
    if (split_path(path, &cd->directory, &cd->file_name) < 0) {
        content_directory_destroy(base);
        return NULL;
    }
    log_printf(LOG_DEBUG, "Splitted: Dir = '%s', File = '%s';\n", cd->directory, cd->file_name);
    cd->title = strdup(title ? title : "");
    cd->path = strdup(path);
    if (!cd->title || !cd->path) {
        content_directory_destroy(base);
        return NULL;
    }
    cd->base_id = base_id;
    cd->container.id = base_id;
    cd->container.update_id = 0;
    /* Points into the same object, so a livestreams_cd_t must not be copied or moved. */
    cd->update_state.containers = &cd->container;
    cd->update_state.count = 1;
    /* Watching starts before the first load so that an edit made meanwhile is not missed; the
       fields the callback needs must be set above. */
    cd->watch = notify_start(cd->directory, cd, config_change_callback, NOTIFY_FILE_CHANGES);
    log_printf(LOG_DEBUG, "call load_streams ()\n");
    /* The result is ignored on purpose of keeping the directory: with an unreadable list it exists
       without a tree until a later change loads one. */
    load_streams(cd, cd->path);
    log_printf(LOG_DEBUG, "Livestream: Config directory = '%s'\n", cd->directory);
    log_printf(LOG_DEBUG, "Livestream: Config file name = '%s'\n", cd->file_name);
    return base;
}
