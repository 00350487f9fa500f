/* The archive content directory: the list file and the channel set. */
#define _GNU_SOURCE
#include "UPnPArchive.h"
#include "UPnPServer.h"
#include "UtilsCommon.h"
#include "UtilsConfigFile.h"
#include "UtilsLog.h"

#include <assert.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

typedef struct archive_record_t {
    char *title;
    char *directory;
    char *masks;
    char *url_template;
} archive_record_t;

static const ConfigParam channel_table[] = {
    {.position = 1, .flags = CONFIG_TYPE_STRING, .offset = offsetof(archive_record_t, title)},
    {.position = 2, .flags = CONFIG_TYPE_STRING, .offset = offsetof(archive_record_t, directory)},
    {.position = 3, .flags = CONFIG_TYPE_STRING | CONFIG_OPTIONAL, .offset = offsetof(archive_record_t, masks),
     .def = {.s = ARCHIVE_DEFAULT_MASK}},
    {.position = 4, .flags = CONFIG_TYPE_STRING, .offset = offsetof(archive_record_t, url_template)},
};
#define CHANNEL_ROWS ((int)(sizeof(channel_table) / sizeof(channel_table[0])))

typedef struct record_load {
    archive_record_t records[ARCHIVE_MAX_CHANNELS];
    int count;
    archive_record_t overflow; /* takes the lines beyond the last record */
    int last_was_overflow;
    int warned;
} record_load;

static void channel_line_error(int line, const char *message)
{
    log_printf(LOG_ERR, "Archive: bad configuration at line %d: %s\n", line, message);
}

static void *new_record(void *user, const char *line)
{
    (void)line;
    record_load *load = user;
    load->last_was_overflow = load->count == ARCHIVE_MAX_CHANNELS;
    if (load->last_was_overflow) {
        if (!load->warned++)
            log_printf(LOG_WARNING, "Archive: more than %d channels, the rest is not offered\n",
                       ARCHIVE_MAX_CHANNELS);
        return &load->overflow;
    }
    return &load->records[load->count++];
}

static void release_record(archive_record_t *record)
{
    config_release(record, channel_table, CHANNEL_ROWS);
}

static void lock_archive(content_directory_t *base)
{
    archive_cd_t *a = (archive_cd_t *)base;
    pthread_mutex_lock(&base->mutex);
    for (int i = 0; i < a->channel_count; i++)
        a->channels[i]->base.lock(&a->channels[i]->base);
}

static void unlock_archive(content_directory_t *base)
{
    archive_cd_t *a = (archive_cd_t *)base;
    for (int i = 0; i < a->channel_count; i++)
        a->channels[i]->base.unlock(&a->channels[i]->base);
    pthread_mutex_unlock(&base->mutex);
}

/* Gives the one channel its age containers back. */
static void reclaim_lent(archive_cd_t *a)
{
    if (!a->lent)
        return;
    cd_item_t *channel_root = a->channels[0]->root;
    channel_root->children = a->root->children;
    a->root->children = NULL;
    cd_children_changed(channel_root);
    cd_children_changed(a->root);
    for (cd_item_t *age = channel_root->children; age; age = age->next)
        age->parent_id = channel_root->id;
    a->lent = 0;
}

static void free_channels(archive_cd_t *a)
{
    reclaim_lent(a);
    if (a->root)
        cd_detach_children(a->root); /* the channel roots belong to the channels */
    for (int i = 0; i < a->channel_count; i++)
        content_directory_destroy(&a->channels[i]->base);
    free(a->channels);
    a->channels = NULL;
    a->channel_count = 0;
    free(a->update_state.containers);
    a->update_state.containers = NULL;
    a->update_state.count = 0;
}

static void age_titles(const archive_cd_t *a, const char *titles[ARCHIVE_AGE_COUNT])
{
    const upnp_server_t *server = a->base.server;
    const ServerConfig *config = server && server->conf ? server->conf->server : NULL;
    titles[0] = config ? config->titleArchiveToday : "";
    titles[1] = config ? config->titleArchiveWeek : "";
    titles[2] = config ? config->titleArchiveMonth : "";
    titles[3] = config ? config->titleArchiveOlder : "";
}

/* The caller holds the archive's own mutex, or nobody else can reach it yet. */
static int load_list(archive_cd_t *a)
{
    content_directory_t *base = &a->base;
    log_printf(LOG_DEBUG, "Loading archive '%s' (content directory object address: %p)\n", a->path, (void *)a);
    if (!base->server)
        return -1;
    log_printf(LOG_DEBUG, "Free channel content directories (count = %d)\n", a->channel_count);
    free_channels(a);
    if (!config_file_exists(a->path)) {
        /* Shown at the default level: an empty archive has no other sign. */
        log_printf(LOG_WARNING, "Archive configuration file '%s' is missing\n", a->path);
        return 0;
    }
    log_printf(LOG_DEBUG, "Loading archive configuration from file '%s'\n", a->path);
    record_load *load = calloc(1, sizeof(*load));
    if (!load)
        return -1;
    if (config_read_list(a->path, channel_table, CHANNEL_ROWS, new_record, load, channel_line_error) < 0 &&
        load->count > 0 && !load->last_was_overflow) {
        /* Reading stopped at a bad line: the records before it are used. */
        release_record(&load->records[--load->count]);
    }
    release_record(&load->overflow);
    log_printf(LOG_DEBUG, "Archive description (channel count: %d)\n", load->count);

    a->channels = calloc((size_t)(load->count ? load->count : 1), sizeof(*a->channels));
    const char *titles[ARCHIVE_AGE_COUNT];
    age_titles(a, titles);
    for (int j = 0; a->channels && j < load->count; j++) {
        const archive_record_t *r = &load->records[j];
        int channel_id = j * CD_CHANNEL_ID_STEP + CD_CHANNEL_ID_OFFSET;
        archive_channel_params_t *params =
            archive_channel_params_create(r->title, r->directory, r->masks, r->url_template, titles, channel_id);
        archive_channel_cd_t *channel = params ? create_archive_channel_cd(base->server, params) : NULL;
        if (channel)
            a->channels[a->channel_count++] = channel;
    }
    for (int j = 0; j < load->count; j++)
        release_record(&load->records[j]);
    free(load);

    int n = a->channel_count;
    int entries = n == 0 ? 0 : 1 + (ARCHIVE_AGE_COUNT + 1) * n - (n == 1 ? 1 : 0);
    if (entries && !(a->update_state.containers = calloc((size_t)entries, sizeof(cd_container_update_t))))
        return -1;
    return 0;
}

static int channels_update_sum(const archive_cd_t *a)
{
    int sum = 0;
    for (int i = 0; i < a->channel_count; i++)
        sum += a->channels[i]->update_state.update_id;
    return sum;
}

static void config_change_callback(void *user, const char *name, uint32_t mask)
{
    (void)mask;
    archive_cd_t *a = user;
    if (strcmp(name, a->file_name) != 0)
        return;
    log_printf(LOG_NOTICE, "Reloading archive configuration\n");
    pthread_mutex_lock(&a->base.mutex);
    a->update_base += channels_update_sum(a) + 1;
    a->reload_count++;
    load_list(a);
    pthread_mutex_unlock(&a->base.mutex);
    upnp_server_content_directory_updated(a->base.server);
}

static cd_item_t *channel_root(archive_channel_cd_t *channel)
{
    cd_item_t *items = channel->base.get_items(&channel->base);
    if (items)
        assert(items->type == CD_ITEM_CONTAINER && items->next == NULL &&
               "items->type == CD_ITEM_CONTAINER && items->next == NULL");
    return items;
}

static cd_item_t *get_items(content_directory_t *base)
{
    archive_cd_t *a = (archive_cd_t *)base;
    reclaim_lent(a);
    cd_detach_children(a->root);
    if (a->channel_count == 1) {
        cd_item_t *items = channel_root(a->channels[0]);
        if (items) {
            a->root->children = items->children;
            items->children = NULL;
            cd_children_changed(a->root);
            cd_children_changed(items);
            for (cd_item_t *age = a->root->children; age; age = age->next)
                age->parent_id = a->root->id;
            a->lent = 1;
        }
    } else {
        for (int i = 0; i < a->channel_count; i++) {
            cd_item_t *items = channel_root(a->channels[i]);
            if (items)
                cd_add_item(a->root, items);
        }
    }
    return a->root;
}

static void copy_entries(cd_update_state_t *to, const cd_update_state_t *from, int first)
{
    for (int i = first; i < from->count; i++)
        to->containers[to->count++] = from->containers[i];
}

static cd_update_state_t *get_update_state(content_directory_t *base)
{
    archive_cd_t *a = (archive_cd_t *)base;
    cd_update_state_t *state = &a->update_state;
    state->update_id = a->update_base + channels_update_sum(a);
    state->count = 0;
    if (a->channel_count == 0 || !state->containers)
        return state;
    state->containers[state->count++] = (cd_container_update_t){a->root->id, a->reload_count};
    if (a->channel_count == 1) {
        const cd_update_state_t *channel = &a->channels[0]->update_state;
        state->containers[0].update_id += channel->containers[0].update_id;
        copy_entries(state, channel, 1);
    } else {
        for (int i = 0; i < a->channel_count; i++)
            copy_entries(state, &a->channels[i]->update_state, 0);
    }
    return state;
}

static void destroy_archive_cd(content_directory_t *base)
{
    archive_cd_t *a = (archive_cd_t *)base;
    notify_stop(a->watch, a);
    a->watch = NULL;
    free_channels(a);
    free(a->path);
    free(a->directory);
    free(a->file_name);
    cd_free_items(a->root);
    a->root = NULL;
}

void update_channel_notify(content_directory_t *archive, const char *folder)
{
    archive_cd_t *a = (archive_cd_t *)archive;
    log_printf(LOG_DEBUG, "... Call update_channel_notify (directory = '%s')\n", folder);
    int changed = 0;
    pthread_mutex_lock(&archive->mutex);
    for (int i = 0; i < a->channel_count; i++) {
        archive_channel_cd_t *channel = a->channels[i];
        if (strcmp(channel->params->directory, folder) == 0) {
            log_printf(LOG_DEBUG, "Starting notify for channel (directory = '%s')\n", folder);
            archive_channel_watch(channel);
            /* Files made before the watch stood are found by a new scan. */
            archive_channel_changed(channel);
            changed = 1;
        }
    }
    pthread_mutex_unlock(&archive->mutex);
    if (changed)
        upnp_server_content_directory_updated(archive->server);
}

content_directory_t *archive_cd_create(struct upnp_server_t *server, const char *title, int base_id,
                                       const char *path)
{
    log_printf(LOG_INFO, "Archive config full name: '%s'\n", path ? path : "");
    if (!path)
        return NULL;
    archive_cd_t *a = (archive_cd_t *)content_directory_create(server, sizeof(archive_cd_t));
    if (!a)
        return NULL;
    content_directory_t *base = &a->base;
    base->type = CD_TYPE_ARCHIVE;
    base->get_items = get_items;
    base->get_update_state = get_update_state;
    base->destroy = destroy_archive_cd;
    base->lock = lock_archive;
    base->unlock = unlock_archive;
    if (split_path(path, &a->directory, &a->file_name) < 0 || !(a->path = strdup(path)) ||
        !(a->root = cd_create_container(base_id, title ? title : ""))) {
        content_directory_destroy(base);
        return NULL;
    }
    load_list(a);
    /* Watched only now: a reload runs on the watcher thread and must not
     * meet the first load. */
    a->watch = notify_start(a->directory, a, config_change_callback, NOTIFY_FILE_CHANGES);
    log_printf(LOG_DEBUG, "Archive: Config directory = '%s', file name = '%s'\n", a->directory, a->file_name);
    return base;
}
