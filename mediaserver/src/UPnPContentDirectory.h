/* Content directories and their trees of containers and items; the query
 * step that picks, sorts and pages the objects of a Browse or Search.
 *
 * Object ids: 0 the top root of a query (1 is another name for it), 100 the
 * live-stream root and 110..199 its items, 200 the archive root, and for
 * archive channel j the root j * 10000 + 328, its age containers + 1 .. + 4
 * and its items + 11 .. + 9999. */
#ifndef UPNP_CONTENT_DIRECTORY_H
#define UPNP_CONTENT_DIRECTORY_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CD_TYPE_LIVESTREAMS 1
#define CD_TYPE_ARCHIVE 2

#define CD_ITEM_CONTAINER 0
#define CD_ITEM_ITEM 1

#define CD_ROOT_ID 0
#define CD_ROOT_ALIAS_ID 1
#define CD_LIVESTREAMS_BASE_ID 100
#define CD_LIVESTREAMS_ITEM_OFFSET 10
#define CD_LIVESTREAMS_MAX_ITEMS 90
#define CD_ARCHIVE_BASE_ID 200
#define CD_CHANNEL_ID_STEP 10000
#define CD_CHANNEL_ID_OFFSET 328
#define CD_CHANNEL_ITEM_OFFSET 11
#define CD_CHANNEL_MAX_ITEMS 9989

/* What the DIDL-Lite writer assumes when an item names no format. */
#define CD_DEFAULT_MIME_TYPE "video/mpeg"
#define CD_DEFAULT_DLNA_PROFILE "MPEG_TS_HD_NA"

struct upnp_server_t;

typedef struct cd_item_t {
    int type;
    int id;
    int parent_id; /* -1 until added to a parent */
    char *title;
    struct cd_item_t *next;
    struct cd_item_t *children; /* containers: owned, in insertion order */
    /* Containers: the children as an array, made when a page of them is
     * asked and dropped by every change of the list (cd_children_changed). */
    struct cd_item_t **child_index;
    int child_index_count;
    /* Items only. */
    char *url;
    int64_t date; /* seconds since the epoch; 0 none */
    int64_t size; /* bytes; 0 or less unknown */
    int duration; /* seconds; 0 or less unknown */
    int width;
    int height;
    int bitrate;
    int sample_frequency;
    int nr_audio_channels;
    char *creator;
    /* Without either the defaults above apply; an empty profile names none
     * (the protocol info then has no DLNA.ORG_PN piece). */
    char *mime_type;
    char *dlna_profile;
} cd_item_t;

typedef struct cd_container_update_t {
    int id;
    unsigned int update_id; /* 0 until the container first changes */
} cd_container_update_t;

typedef struct cd_update_state_t {
    int update_id;
    cd_container_update_t *containers;
    int count;
} cd_update_state_t;

typedef struct content_directory_t content_directory_t;
struct content_directory_t {
    /* The root container (next empty), or null. Caller holds the lock. */
    cd_item_t *(*get_items)(content_directory_t *cd);
    /* Valid while the caller holds the lock. */
    cd_update_state_t *(*get_update_state)(content_directory_t *cd);
    void (*destroy)(content_directory_t *cd);
    void (*lock)(content_directory_t *cd);
    void (*unlock)(content_directory_t *cd);
    int type;
    struct upnp_server_t *server;
    pthread_mutex_t mutex;
};

/* A zero-filled record of size bytes (a subclass embeds the base first)
 * with the default lock; the caller fills the other slots. */
content_directory_t *content_directory_create(struct upnp_server_t *server, size_t size);
void content_directory_destroy(content_directory_t *cd);

cd_item_t *cd_create_container(int id, const char *title);
cd_item_t *cd_create_item(int id, const char *title, const char *url);
int set_base_item(cd_item_t *node, int id, const char *title, int type);
void cd_add_item(cd_item_t *parent, cd_item_t *item);
/* Frees the node and, for a container, its whole subtree; accepts null. */
void cd_free_items(cd_item_t *node);
/* Unlinks item from wherever it stands in root_item's tree, then frees it. */
void cd_free_item(cd_item_t *root_item, cd_item_t *item);
/* Empties the child list without freeing the children. */
void cd_detach_children(cd_item_t *container);
int cd_child_count(const cd_item_t *container);
/* To be called after the child list of container was changed by hand. */
void cd_children_changed(cd_item_t *container);
/* Pre-order walks of a sibling list: a node, then its children, then its
 * next sibling. */
cd_item_t *cd_find_item_by_id(cd_item_t *list, int id);
cd_item_t *cd_find_item_by_title(cd_item_t *list, const char *title);
/* Appends {"Id":"..","Title":"..","URI":".."} per item in walk order to the
 * nul-terminated text (capacity bytes in all), "," before all but the
 * first (*count counts them). Texts are JSON-escaped. Returns 0, or -1 when
 * an object did not fit: the text then ends with the last whole object. */
int cd_items_to_json(const cd_item_t *list, char *text, size_t capacity, int *count);
/* The same objects appended to a text that grows as needed. */
struct text_buf;
void cd_items_to_json_buf(const cd_item_t *list, struct text_buf *text, int *count);

/* Candidate sets of cd_filter_items. */
#define CD_DEPTH_SIBLINGS (-1) /* the node and the siblings after it, not entered */
#define CD_SEARCH_DEPTH 63     /* the node and its descendants to 63 levels */

typedef struct cd_query_filter_t {
    const char *search_criteria; /* none, "" or "*" match everything */
    int starting_index;
    int requested_count; /* 0 or less: no limit */
    const char *sort_criteria;
} cd_query_filter_t;

/* The page of the candidates of first (depth 0: first alone; above 0: first
 * and descendants to that depth, pre-order; CD_DEPTH_SIBLINGS) that match
 * the criteria, sorted; null when memory runs out. *result becomes 709 for
 * bad sort criteria (order left as collected), 708 for bad search
 * criteria (no matches), else 0. Free the array with free(). */
cd_item_t **cd_filter_items(cd_item_t *first, int depth, const cd_query_filter_t *filter,
                            int *number_returned, int *total_matches, int *result);
/* cd_filter_items over the children of container (CD_DEPTH_SIBLINGS); a
 * page in listing order costs its own length, not the container's. */
cd_item_t **cd_filter_children(cd_item_t *container, const cd_query_filter_t *filter, int *number_returned,
                               int *total_matches, int *result);

/* Sort keys of a sort criteria text; -1 when it is not valid. */
#define CD_SORT_MAX_KEYS 4
typedef struct cd_sort_key_t {
    int property; /* 1 dc:title, 2 dc:date */
    int descending;
} cd_sort_key_t;
int cd_parse_sort_criteria(const char *text, cd_sort_key_t *keys);

#ifdef __cplusplus
}
#endif

#endif
