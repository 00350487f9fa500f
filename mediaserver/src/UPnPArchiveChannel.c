/* One archive channel: its folder scan, file infos and watches. */
#define _GNU_SOURCE
#include "UPnPArchiveChannel.h"
#include "UPnPServer.h"
#include "UtilsCommon.h"
#include "UtilsLog.h"

#include <assert.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#define TITLE_MAX 255
#define ATTR_READ_MAX 511
#define MARKER_SUFFIX ".tmp"
/* The last second of the year 9999: later start times, like negative or
 * unreadable ones, cannot be used. */
#define START_TIME_MAX INT64_C(253402300799)

/* ---- parameters ---- */

void archive_channel_params_free(archive_channel_params_t *params)
{
    if (!params)
        return;
    free(params->title);
    free(params->directory);
    free(params->url_template);
    for (int i = 0; i < params->mask_count; i++)
        free(params->masks[i]);
    for (int i = 0; i < params->age_count; i++)
        free(params->age_titles[i]);
    free(params);
}

archive_channel_params_t *archive_channel_params_create(const char *title, const char *directory,
                                                        const char *masks, const char *url_template,
                                                        const char *const age_titles[ARCHIVE_AGE_COUNT],
                                                        int channel_id)
{
    archive_channel_params_t *p = calloc(1, sizeof(*p));
    char *mask_text = strdup(masks ? masks : ARCHIVE_DEFAULT_MASK);
    if (!p || !mask_text)
        goto fail;
    p->channel_id = channel_id;
    /* The template stays as written: the DIDL-Lite writer escapes the
     * URLs, and the web API hands them on as they are. */
    if (!(p->title = strdup(title)) || !(p->directory = strdup(directory)) ||
        !(p->url_template = strdup(url_template)))
        goto fail;
    remove_blanks(mask_text);
    char *fields[ARCHIVE_MAX_MASKS];
    int count = split_fields(mask_text, '+', fields, ARCHIVE_MAX_MASKS);
    for (int i = 0; i < count; i++) { /* masks beyond the tenth are ignored */
        if (!(p->masks[p->mask_count] = strdup(fields[i])))
            goto fail;
        p->mask_count++;
    }
    for (int i = 0; i < ARCHIVE_AGE_COUNT; i++) {
        if (!(p->age_titles[i] = strdup(age_titles[i] ? age_titles[i] : "")))
            goto fail;
        p->age_count++;
    }
    free(mask_text);
    return p;
fail:
    free(mask_text);
    archive_channel_params_free(p);
    return NULL;
}

/* ---- file infos ---- */

int archive_age_class(int64_t start_time, int64_t now)
{
    /* No start time (or one before 1970) is the oldest; one in the future
     * is today. Decided before subtracting, which could overflow. */
    if (start_time <= 0)
        return ARCHIVE_AGE_OLDER;
    if (start_time >= now)
        return ARCHIVE_AGE_TODAY;
    int64_t age = now - start_time;
    if (age < 86400)
        return ARCHIVE_AGE_TODAY;
    if (age < 604800)
        return ARCHIVE_AGE_WEEK;
    if (age > 2591999)
        return ARCHIVE_AGE_OLDER;
    return ARCHIVE_AGE_MONTH;
}

/* Copies at most TITLE_MAX bytes, never ending inside a UTF-8 character. */
static void copy_title(char *title, const char *text, size_t length)
{
    if (length > TITLE_MAX) {
        length = TITLE_MAX;
        while (length > 0 && ((unsigned char)text[length] & 0xC0) == 0x80)
            length--;
    }
    memcpy(title, text, length);
    title[length] = '\0';
}

/* A start time of a file name: decimal digits only, 0 to START_TIME_MAX;
 * -1 when it cannot be used. */
static int64_t parse_start_time(const char *text)
{
    int64_t value = 0;
    if (!*text)
        return -1;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        value = value * 10 + (*p - '0');
        if (value > START_TIME_MAX)
            return -1;
    }
    return value;
}

/* The title an outside program stored for the file, or 0. Neither the
 * ".meta." folder nor ATTR_NAME is followed when it is a link (it could
 * name any file of the system), and only a regular file is read (a FIFO
 * would stall the scan). */
static int read_attribute_title(int dirfd, const char *name, char *title)
{
    char meta_name[PATH_MAX];
    int n = snprintf(meta_name, sizeof(meta_name), ARCHIVE_META_PREFIX "%s", name);
    if (n < 0 || (size_t)n >= sizeof(meta_name))
        return 0;
    int meta = openat(dirfd, meta_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (meta < 0)
        return 0;
    int fd = openat(meta, "ATTR_NAME", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    close(meta);
    if (fd < 0)
        return 0;
    struct stat st;
    char text[ATTR_READ_MAX];
    size_t got = 0;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        while (got < sizeof(text)) {
            ssize_t r = read(fd, text + got, sizeof(text) - got);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            got += (size_t)r;
        }
    }
    close(fd);
    if (got == 0)
        return 0;
    copy_title(title, text, got);
    return title[0] != '\0';
}

/* dirfd: the file's folder opened, or -1 to open it here; st: the file's
 * status when the caller has it, else null. */
static int file_info(int dirfd, const char *path, const struct stat *st, archive_file_info_t *info)
{
    assert(path != NULL && "path != NULL");
    assert(info != NULL && "info != NULL");
    memset(info, 0, sizeof(*info));
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    snprintf(info->file_name, sizeof(info->file_name), "%s", name);

    char parts_text[sizeof(info->file_name)];
    memcpy(parts_text, info->file_name, sizeof(parts_text));
    char *parts[4];
    if (split_fields(parts_text, '.', parts, 4) < 4) {
        copy_title(info->title, info->file_name, strlen(info->file_name));
        return 0;
    }
    char *dot = strchr(parts[3], '.');
    if (dot)
        *dot = '\0';
    /* A time that cannot be used files the recording as the oldest, with
     * no date or duration, titled by its file name. */
    int64_t start = parse_start_time(parts[1]);
    info->start_time = start > 0 ? start : 0;

    struct stat own;
    if (!st && stat(path, &own) == 0)
        st = &own;
    if (st) {
        info->size = st->st_size;
        if (info->start_time > 0 && st->st_mtime > info->start_time) {
            int64_t duration = (int64_t)st->st_mtime - info->start_time;
            info->duration = duration > INT_MAX ? INT_MAX : (int)duration;
        }
    }

    int own_dirfd = -1;
    if (dirfd < 0) {
        char directory[PATH_MAX];
        size_t dir_len = slash ? (size_t)(slash - path) : 1;
        if (slash && dir_len == 0)
            dir_len = 1; /* a file in "/" */
        if (dir_len < sizeof(directory)) {
            memcpy(directory, slash ? path : ".", dir_len);
            directory[dir_len] = '\0';
            own_dirfd = dirfd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
    }
    int titled = dirfd >= 0 && read_attribute_title(dirfd, info->file_name, info->title);
    if (own_dirfd >= 0)
        close(own_dirfd);
    if (titled)
        return 0;
    if (start < 0) {
        copy_title(info->title, info->file_name, strlen(info->file_name));
        return 0;
    }

    char when[64] = "";
    time_t when_start = (time_t)info->start_time;
    struct tm tm;
    if (localtime_r(&when_start, &tm))
        strftime(when, sizeof(when), "%b%d_%H-%M-%S", &tm);
    char title[2 * sizeof(info->file_name) + sizeof(when)];
    snprintf(title, sizeof(title), "%s_%s", parts[2][0] ? parts[2] : parts[0], when);
    copy_title(info->title, title, strlen(title));
    return 0;
}

int get_archive_file_info(const char *path, archive_file_info_t *info)
{
    return file_info(-1, path, NULL, info);
}

/* ---- the channel's tree ---- */

int archive_channel_matches(const archive_channel_cd_t *channel, const char *name)
{
    for (int i = 0; i < channel->params->mask_count; i++)
        if (fnmatch(channel->params->masks[i], name, 0) == 0)
            return 1;
    return 0;
}

/* Everything but the unreserved characters is percent-encoded, so a file
 * name can never change what the rest of the URL means. */
static char *url_encoded(const char *name)
{
    static const char hex[] = "0123456789ABCDEF";
    char *out = malloc(strlen(name) * 3 + 1);
    if (!out)
        return NULL;
    char *o = out;
    for (const unsigned char *p = (const unsigned char *)name; *p; p++) {
        if ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') ||
            strchr("-._~", *p)) {
            *o++ = (char)*p;
        } else {
            *o++ = '%';
            *o++ = hex[*p >> 4];
            *o++ = hex[*p & 15];
        }
    }
    *o = '\0';
    return out;
}

static char *item_url(const archive_channel_cd_t *channel, const char *file_name)
{
    char *name = url_encoded(file_name);
    char *with_name = name ? replace_all(channel->params->url_template, "[fname]", name) : NULL;
    char *url = with_name ? replace_all(with_name, "[ip]", upnp_server_get_ip(channel->base.server)) : NULL;
    free(name);
    free(with_name);
    return url;
}

static int create_arhive_root_structure(archive_channel_cd_t *cd)
{
    assert(cd != NULL && "cd != NULL");
    assert(cd->root == NULL && "cd->root == NULL");
    assert(cd->items == NULL && "cd->items == NULL");
    const archive_channel_params_t *p = cd->params;
    cd_item_t *root = cd_create_container(p->channel_id, p->title);
    if (!root)
        return -1;
    for (int i = 0; i < p->age_count; i++) {
        cd_item_t *age = cd_create_container(p->channel_id + 1 + i, p->age_titles[i]);
        if (!age) {
            cd_free_items(root);
            return -1;
        }
        cd_add_item(root, age);
        cd->ages[i].container = age;
        cd->ages[i].last = NULL;
    }
    cd->root = cd->items = root;
    return 0;
}

static void free_tree(archive_channel_cd_t *cd)
{
    cd_free_items(cd->root);
    cd->root = cd->items = NULL;
    for (int i = 0; i < ARCHIVE_AGE_COUNT; i++)
        cd->ages[i].container = cd->ages[i].last = NULL;
}

/* The MIME type of a recording in another container than MPEG-TS, by the
 * end of its name; null for the defaults. Such items name no DLNA profile:
 * one depends on the codecs, which the name does not tell. */
static const char *file_mime_type(const char *name)
{
    static const struct {
        const char *suffix, *mime_type;
    } types[] = {
        {".mp4", "video/mp4"},
        {".mov", "video/quicktime"},
        {".mkv", "video/x-matroska"},
        {".avi", "video/x-msvideo"},
    };
    size_t length = strlen(name);
    for (size_t i = 0; i < sizeof(types) / sizeof(types[0]); i++) {
        size_t n = strlen(types[i].suffix);
        if (length >= n && strcasecmp(name + length - n, types[i].suffix) == 0)
            return types[i].mime_type;
    }
    return NULL;
}

static int add_arhive_file_by_name(archive_channel_cd_t *cd, int dirfd, const char *path, const struct stat *st,
                                   time_t now)
{
    archive_file_info_t info;
    file_info(dirfd, path, st, &info);
    int age_class = cd->classify(info.start_time, now);
    cd_item_t *age = cd->ages[age_class].container;
    assert(age != NULL && "root != NULL");
    if (cd->next_item_id > cd->params->channel_id + CD_CHANNEL_ITEM_OFFSET + CD_CHANNEL_MAX_ITEMS - 1)
        return -1;
    char *url = item_url(cd, info.file_name);
    cd_item_t *item = url ? cd_create_item(cd->next_item_id, info.title, NULL) : NULL;
    if (!item) {
        free(url);
        return -2;
    }
    const char *mime_type = file_mime_type(info.file_name);
    if (mime_type && (!(item->mime_type = strdup(mime_type)) || !(item->dlna_profile = strdup("")))) {
        free(url);
        cd_free_items(item);
        return -2;
    }
    cd->next_item_id++;
    item->url = url;
    item->date = info.start_time;
    item->size = info.size;
    item->duration = info.duration;
    /* Appended at the container's remembered end: a scan of thousands of
     * files must not walk the list for each one. */
    item->parent_id = age->id;
    if (cd->ages[age_class].last)
        cd->ages[age_class].last->next = item;
    else
        age->children = item;
    cd_children_changed(age);
    cd->ages[age_class].last = item;
    return 0;
}

static int is_recording(const archive_channel_cd_t *cd, int dirfd, const char *name)
{
    /* Per-file lines are debug: a rescan of a full channel would flood the
     * log, and one follows each new recording. */
    log_printf(LOG_DEBUG, "Check file present. Dir = '%s', Name = '%s'\n", cd->params->directory, name);
    char marker[PATH_MAX];
    int n = snprintf(marker, sizeof(marker), "%s/" ARCHIVE_MARKER_FOLDER "/%s" MARKER_SUFFIX, cd->params->directory,
                     name);
    size_t local = n > 0 ? strlen(cd->params->directory) + 1 : 0; /* the marker's path from the folder */
    struct stat st;
    if (n < 0 || (size_t)n >= sizeof(marker) || fstatat(dirfd, marker + local, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    log_printf(LOG_NOTICE, "File '%s' is recording... (present file '%s') Skip.\n", name, marker);
    return 1;
}

static void rescan(archive_channel_cd_t *cd)
{
    const char *folder = cd->params->directory;
    log_printf(LOG_INFO, "Reloading archive content directory from '%s'\n", folder);
    free_tree(cd);
    if (create_arhive_root_structure(cd) < 0) {
        log_printf(LOG_WARNING, "Failed to create root structure\n");
        return;
    }
    cd->next_item_id = cd->params->channel_id + CD_CHANNEL_ITEM_OFFSET;
    DIR *dir = opendir(folder);
    if (!dir) {
        log_printf(LOG_WARNING, "Failed to open archive directory '%s'\n", folder);
        return;
    }
    int dirfd_ = dirfd(dir);
    time_t now = time(NULL);
    int found = 0, refused = 0;
    struct dirent *entry;
    while ((entry = readdir(dir))) {
        const char *name = entry->d_name;
        if (strncmp(name, ARCHIVE_META_PREFIX, strlen(ARCHIVE_META_PREFIX)) == 0 ||
            !archive_channel_matches(cd, name))
            continue;
        /* Recordings are regular files: links, folders and FIFOs are not listed. */
        struct stat st;
        if (fstatat(dirfd_, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (is_recording(cd, dirfd_, name))
            continue;
        char path[PATH_MAX];
        int n = snprintf(path, sizeof(path), "%s/%s", folder, name);
        if (n < 0 || (size_t)n >= sizeof(path))
            continue;
        int added = add_arhive_file_by_name(cd, dirfd_, path, &st, now);
        if (added == 0)
            found++;
        else if (added == -1)
            refused++;
    }
    closedir(dir);
    if (refused)
        log_printf(LOG_WARNING, "Archive directory '%s': %d files beyond the %d a channel can offer\n", folder,
                   refused, CD_CHANNEL_MAX_ITEMS);
    log_printf(LOG_INFO, "Archive directory '%s' reloaded. Found %d files\n", folder, found);
    cd->outdated = 0;
}

static cd_item_t *get_items(content_directory_t *base)
{
    archive_channel_cd_t *cd = (archive_channel_cd_t *)base;
    log_printf(LOG_DEBUG, "Debug: call get_items for channel (outdated = %d, cd address = %p)\n", cd->outdated,
               (void *)cd);
    if (cd->outdated)
        rescan(cd);
    return cd->items;
}

static cd_update_state_t *get_update_state(content_directory_t *base)
{
    return &((archive_channel_cd_t *)base)->update_state;
}

/* ---- changes ---- */

void archive_channel_changed(archive_channel_cd_t *cd)
{
    content_directory_t *base = &cd->base;
    base->lock(base);
    cd->outdated = 1;
    cd->update_state.update_id++;
    if (cd->params->age_count == 0) {
        cd->containers[0].update_id++;
    } else {
        for (int i = 1; i <= cd->params->age_count; i++)
            cd->containers[i].update_id++;
    }
    base->unlock(base);
}

static void mark_outdated(archive_channel_cd_t *cd)
{
    archive_channel_changed(cd);
    upnp_server_content_directory_updated(cd->base.server);
}

static void channel_change_callback(void *user, const char *name, uint32_t mask)
{
    (void)mask;
    archive_channel_cd_t *cd = user;
    if (archive_channel_matches(cd, name))
        mark_outdated(cd);
}

/* A recording is listed once its marker has gone; the marker folder is
 * watched so that moment is seen, not only the file's last write. */
static void marker_change_callback(void *user, const char *name, uint32_t mask)
{
    (void)mask;
    archive_channel_cd_t *cd = user;
    size_t len = strlen(name), suffix = strlen(MARKER_SUFFIX);
    if (len <= suffix || strcmp(name + len - suffix, MARKER_SUFFIX) != 0)
        return;
    char recording[NAME_MAX + 1];
    if (len - suffix >= sizeof(recording))
        return;
    memcpy(recording, name, len - suffix);
    recording[len - suffix] = '\0';
    if (archive_channel_matches(cd, recording))
        mark_outdated(cd);
}

static void start_marker_watch(archive_channel_cd_t *cd)
{
    char path[PATH_MAX];
    int n = snprintf(path, sizeof(path), "%s/" ARCHIVE_MARKER_FOLDER, cd->params->directory);
    if (n < 0 || (size_t)n >= sizeof(path))
        return;
    notify_stop(cd->marker_watch, cd);
    cd->marker_watch = notify_start(path, cd, marker_change_callback, NOTIFY_FILE_CHANGES);
}

static void folder_change_callback(void *user, const char *name, uint32_t mask)
{
    (void)mask;
    archive_channel_cd_t *cd = user;
    if (strcmp(name, ARCHIVE_MARKER_FOLDER) == 0) {
        start_marker_watch(cd);
        /* A marker may have come and gone before its folder was watched. */
        mark_outdated(cd);
    }
}

static void stop_watches(archive_channel_cd_t *cd)
{
    notify_stop(cd->watch, cd);
    notify_stop(cd->folder_watch, cd);
    notify_stop(cd->marker_watch, cd);
    cd->watch = cd->folder_watch = cd->marker_watch = NULL;
}

int archive_channel_watch(archive_channel_cd_t *cd)
{
    stop_watches(cd);
    const char *folder = cd->params->directory;
    cd->watch = notify_start(folder, cd, channel_change_callback, NOTIFY_FILE_CHANGES);
    if (!cd->watch)
        return -1;
    cd->folder_watch = notify_start(folder, cd, folder_change_callback, NOTIFY_DIRECTORY_CREATION);
    start_marker_watch(cd); /* none yet when nothing was ever recorded here */
    return 0;
}

static void destroy_archive_channel_cd(content_directory_t *base)
{
    archive_channel_cd_t *cd = (archive_channel_cd_t *)base;
    stop_watches(cd);
    free_tree(cd);
    archive_channel_params_free(cd->params);
    cd->params = NULL;
}

archive_channel_cd_t *create_archive_channel_cd(struct upnp_server_t *server, archive_channel_params_t *params)
{
    assert(params != NULL && "params != NULL");
    archive_channel_cd_t *cd =
        (archive_channel_cd_t *)content_directory_create(server, sizeof(archive_channel_cd_t));
    if (!cd) {
        archive_channel_params_free(params);
        return NULL;
    }
    content_directory_t *base = &cd->base;
    base->get_items = get_items;
    base->get_update_state = get_update_state;
    base->destroy = destroy_archive_channel_cd;
    cd->params = params;
    cd->outdated = 1;
    cd->classify = archive_age_class;
    cd->containers[0].id = params->channel_id;
    for (int i = 0; i < params->age_count; i++) {
        cd->ages[i].title = params->age_titles[i];
        cd->containers[1 + i].id = params->channel_id + 1 + i;
    }
    cd->update_state.containers = cd->containers;
    cd->update_state.count = params->age_count + 1;
    struct stat st;
    if (stat(params->directory, &st) == 0 && S_ISDIR(st.st_mode))
        archive_channel_watch(cd);
    else
        log_printf(LOG_DEBUG, "Channel directory '%s' not found, create notify later...\n", params->directory);
    return cd;
}
