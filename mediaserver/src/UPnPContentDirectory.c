/* The content directory base record, its item tree, and the selection,
 * sort and paging of a query. */
#define _GNU_SOURCE
#include "UPnPContentDirectory.h"
#include "UPnPSearchCriteria.h"
#include "UtilsCommon.h"
#include "UtilsLog.h"

#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

/* Keeps trees of containers and items, linked through children and next, and answers queries on
   them with a malloc'd array of node pointers. A query parses its sort and search texts, gathers
   candidates and keeps the requested slice of the matches in a page_window; sorted queries go
   through a tournament tree. An unsorted, unfiltered listing of one container is copied from the
   cached child_index instead. The tree functions take no lock themselves, and since a query may
   rebuild that cache, the owner's lock has to be held for queries too, and for as long as the
   returned nodes are used. */
#define SORT_TITLE 1
#define SORT_DATE 2
#define SORT_INVALID 709

static void default_lock(content_directory_t *cd)
{
    pthread_mutex_lock(&cd->mutex);
}

static void default_unlock(content_directory_t *cd)
{
    pthread_mutex_unlock(&cd->mutex);
}

content_directory_t *content_directory_create(struct upnp_server_t *server, size_t size)
{
    assert(size >= sizeof(content_directory_t) && "size >= sizeof(content_directory_t)");
    content_directory_t *cd = calloc(1, size);
    if (!cd)
        return NULL;
    cd->server = server;
    if (pthread_mutex_init(&cd->mutex, NULL) != 0) {
        free(cd);
        return NULL;
    }
    cd->lock = default_lock;
    cd->unlock = default_unlock;
    return cd;
}

void content_directory_destroy(content_directory_t *cd)
{
    assert(cd != NULL && "cd != NULL");
    assert(cd->destroy != NULL && "cd->destroy != NULL");
    /* The subclass hook runs first, while record and mutex still exist. It must release its own
       data and leave cd itself, which is freed below. */
    cd->destroy(cd);
    log_printf(LOG_DEBUG, "Thread mutex destroy (content directory)\n");
    pthread_mutex_destroy(&cd->mutex);
    free(cd);
}

/* ---- the item tree ---- */

int set_base_item(cd_item_t *node, int id, const char *title, int type)
{
    assert(title != NULL && "title != NULL");
    /* Copied before the old title is freed, so running out of memory leaves the node as it was,
       and title may even be node->title itself. */
    char *copy = strdup(title);
    if (!copy)
        return -1;
    free(node->title);
    node->title = copy;
    node->id = id;
    node->parent_id = -1;
    node->type = type;
    return 0;
}

cd_item_t *cd_create_container(int id, const char *title)
{
    cd_item_t *node = calloc(1, sizeof(*node));
    if (node && set_base_item(node, id, title, CD_ITEM_CONTAINER) < 0) {
        free(node);
        return NULL;
    }
    return node;
}

cd_item_t *cd_create_item(int id, const char *title, const char *url)
{
    cd_item_t *node = calloc(1, sizeof(*node));
    if (!node)
        return NULL;
    if (set_base_item(node, id, title, CD_ITEM_ITEM) < 0 || (url && !(node->url = strdup(url)))) {
        cd_free_items(node);
        return NULL;
    }
    return node;
}

void cd_children_changed(cd_item_t *container)
{
    free(container->child_index);
    container->child_index = NULL;
    container->child_index_count = 0;
}

/* The array of the children, made when missing; null when memory runs out.
 * An array whose ends no longer match the list is made again. */
static cd_item_t **child_index(cd_item_t *container, int *count)
{
    cd_item_t **index = container->child_index;
    int n = container->child_index_count;
    /* The cache is checked at its two ends, which notices an append or a new head but not a change
       in the middle; that is why code that edits the list has to call cd_children_changed. */
    if (index && (n == 0 ? container->children == NULL
                         : index[0] == container->children && index[n - 1]->next == NULL)) {
        *count = n;
        return index;
    }
    cd_children_changed(container);
    n = cd_child_count(container);
    index = malloc((size_t)(n ? n : 1) * sizeof(*index));
    if (!index)
        return NULL;
    int i = 0;
    for (cd_item_t *c = container->children; c; c = c->next)
        index[i++] = c;
    container->child_index = index;
    container->child_index_count = n;
    *count = n;
    return index;
}

void cd_add_item(cd_item_t *parent, cd_item_t *item)
{
    assert(parent != NULL && "parent != NULL");
    cd_children_changed(parent);
    item->parent_id = parent->id;
    item->next = NULL;
    /* Walks to the last link, so an append costs the length of the list and children stay in the
       order they were added. */
    cd_item_t **link = &parent->children;
    while (*link)
        link = &(*link)->next;
    *link = item;
}

void cd_free_items(cd_item_t *node)
{
    if (!node)
        return;
    cd_item_t *child = node->children;
    while (child) {
        /* Read before the child is freed. The node's own siblings are not touched, and neither is
           a parent's list: a node still in a tree goes through cd_free_item. */
        cd_item_t *next = child->next;
        cd_free_items(child);
        child = next;
    }
    free(node->child_index);
    free(node->title);
    free(node->url);
    free(node->creator);
    free(node->mime_type);
    free(node->dlna_profile);
    free(node);
}

static void unlink_item(cd_item_t *container, const cd_item_t *item)
{
    cd_item_t **link = &container->children;
    while (*link) {
        /* After a hit, link stays where it is, because it already points at the successor, and the
           walk goes on through the rest of the tree. The cached array is dropped, since it still
           holds the pointer that cd_free_item is about to free. */
        if (*link == item) {
            *link = item->next;
            cd_children_changed(container);
            continue;
        }
        unlink_item(*link, item);
        link = &(*link)->next;
    }
}

void cd_free_item(cd_item_t *root_item, cd_item_t *item)
{
    assert(root_item != NULL && "root_item != NULL");
    assert(item != NULL && "item != NULL");
    unlink_item(root_item, item);
    item->next = NULL;
    cd_free_items(item);
}

/* Each child leaves with next cleared, ready for cd_add_item, but keeps its old parent_id until
   then. The children are no longer reachable from here, so the caller needs its own pointers to
   them. */
void cd_detach_children(cd_item_t *container)
{
    cd_item_t *child = container->children;
    while (child) {
        cd_item_t *next = child->next;
        child->next = NULL;
        child = next;
    }
    container->children = NULL;
    cd_children_changed(container);
}

int cd_child_count(const cd_item_t *container)
{
    int n = container->child_index_count;
    if (container->child_index && n > 0 && container->child_index[0] == container->children &&
        container->child_index[n - 1]->next == NULL)
        return n;
    int count = 0;
    for (const cd_item_t *c = container->children; c; c = c->next)
        count++;
    return count;
}

/* The pre-order walk both finders share. */
static cd_item_t *find_item(cd_item_t *list, int (*match)(const cd_item_t *, const void *), const void *key)
{
    for (cd_item_t *n = list; n; n = n->next) {
        if (match(n, key))
            return n;
        if (n->type == CD_ITEM_CONTAINER) {
            cd_item_t *found = find_item(n->children, match, key);
            if (found)
                return found;
        }
    }
    return NULL;
}

static int has_id(const cd_item_t *node, const void *id)
{
    return node->id == *(const int *)id;
}

static int is_item_titled(const cd_item_t *node, const void *title)
{
    /* The type test keeps a container with the same title from being returned, though its children
       are still searched. */
    return node->type == CD_ITEM_ITEM && strcmp(node->title, title) == 0;
}

cd_item_t *cd_find_item_by_id(cd_item_t *list, int id)
{
    return find_item(list, has_id, &id);
}

cd_item_t *cd_find_item_by_title(cd_item_t *list, const char *title)
{
    return find_item(list, is_item_titled, title);
}

/* ---- JSON list of the items ---- */

/* Calls fn for every item in walk order until it returns non-zero. */
static int walk_items(const cd_item_t *list, int (*fn)(const cd_item_t *item, void *ctx), void *ctx)
{
    for (const cd_item_t *n = list; n; n = n->next) {
        /* Containers are not reported, just entered. A non-zero result passes unchanged through
           all levels, so one refusal ends the entire walk. */
        int stop = n->type == CD_ITEM_CONTAINER ? walk_items(n->children, fn, ctx) : fn(n, ctx);
        if (stop)
            return stop;
    }
    return 0;
}

static void item_json(text_buf *out, const cd_item_t *item, int count)
{
    text_buf_printf(out, "%s{\"Id\":\"%d\",\"Title\":", count ? "," : "", item->id);
    text_buf_json(out, item->title);
    text_buf_string(out, ",\"URI\":");
    text_buf_json(out, item->url);
    text_buf_string(out, "}");
}

/* count points to the caller's counter, so several lists can be appended to one text in successive
   calls and the comma still falls between objects. */
typedef struct json_fixed_ctx {
    text_out *out;
    int *count;
} json_fixed_ctx;

static int item_to_fixed(const cd_item_t *item, void *user)
{
    json_fixed_ctx *ctx = user;
    text_buf one = TEXT_BUF_INIT;
    item_json(&one, item, *ctx->count);
    size_t length;
    char *text = text_buf_take(&one, &length);
    /* The object is built apart and its start remembered, so that a partial copy can be taken back
       and the text ends on a whole object. Failed memory is reported like a lack of room. */
    size_t mark = ctx->out->len;
    if (text)
        text_out_bytes(ctx->out, text, length);
    free(text);
    if (!text || ctx->out->full) {
        text_out_rollback(ctx->out, mark);
        return -1;
    }
    (*ctx->count)++;
    return 0;
}

int cd_items_to_json(const cd_item_t *list, char *text, size_t capacity, int *count)
{
    size_t len = strnlen(text, capacity);
    if (len >= capacity)
        return -1;
    text_out o = {text, capacity, len, 0};
    json_fixed_ctx ctx = {&o, count};
    return walk_items(list, item_to_fixed, &ctx);
}

typedef struct json_buf_ctx {
    text_buf *out;
    int *count;
} json_buf_ctx;

static int item_to_buf(const cd_item_t *item, void *user)
{
    json_buf_ctx *ctx = user;
    item_json(ctx->out, item, *ctx->count);
    (*ctx->count)++;
    return 0;
}

void cd_items_to_json_buf(const cd_item_t *list, text_buf *text, int *count)
{
    json_buf_ctx ctx = {text, count};
    walk_items(list, item_to_buf, &ctx);
}

/* ---- the query: candidates, sort, criteria, page ---- */

int cd_parse_sort_criteria(const char *text, cd_sort_key_t *keys)
{
    int count = 0;
    if (!text || !*text)
        return 0;
    const char *p = text;
    for (;;) {
        const char *end = strchr(p, ',');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        /* Each piece needs a sign and a property, so "dc:title" alone or a trailing comma, which
           leaves an empty piece, is an error. "+dc:title,-dc:date" gives title ascending, then
           date descending. */
        if (len < 2 || (p[0] != '+' && p[0] != '-'))
            return -1;
        int property;
        if (len - 1 == strlen("dc:title") && memcmp(p + 1, "dc:title", len - 1) == 0)
            property = SORT_TITLE;
        else if (len - 1 == strlen("dc:date") && memcmp(p + 1, "dc:date", len - 1) == 0)
            property = SORT_DATE;
        else
            return -1;
        /* Keys past the fourth are still checked for validity but not stored. */
        if (count < CD_SORT_MAX_KEYS) {
            keys[count].property = property;
            keys[count].descending = p[0] == '-';
            count++;
        }
        if (!end)
            return count;
        p = end + 1;
    }
}

static int compare_nodes(const cd_item_t *a, const cd_item_t *b, const cd_sort_key_t *keys, int count)
{
    /* A later key decides only between nodes equal in all earlier ones. Titles compare by byte, so
       "Z" precedes "a"; dates compare without subtraction, whose 64-bit result might not fit the
       int. */
    for (int i = 0; i < count; i++) {
        int c;
        if (keys[i].property == SORT_TITLE)
            c = strcmp(a->title, b->title);
        else
            c = (a->date > b->date) - (a->date < b->date);
        if (c)
            return keys[i].descending ? -c : c;
    }
    return 0;
}

/* failed is sticky: after one failed growth, push ignores further nodes, so callers test it once
   at the end. The nodes array stays allocated and has to be freed in either case. */
typedef struct node_list {
    cd_item_t **nodes;
    size_t count;
    size_t capacity;
    int failed;
} node_list;

static void push(node_list *l, cd_item_t *node)
{
    if (l->failed)
        return;
    if (l->count == l->capacity) {
        size_t capacity = l->capacity ? l->capacity * 2 : 64;
        cd_item_t **bigger = realloc(l->nodes, capacity * sizeof(*bigger));
        if (!bigger) {
            l->failed = 1;
            return;
        }
        l->nodes = bigger;
        l->capacity = capacity;
    }
    l->nodes[l->count++] = node;
}

static void collect(node_list *l, cd_item_t *node, int depth)
{
    push(l, node);
    if (depth > 0 && node->type == CD_ITEM_CONTAINER)
        for (cd_item_t *c = node->children; c; c = c->next)
            collect(l, c, depth - 1);
}

/* The page of the matches at and after start, at most limit of them; total
 * counts every match. */
typedef struct page_window {
    size_t start;
    size_t limit;
    size_t total;
    node_list page;
} page_window;

static void offer(page_window *w, cd_item_t *node)
{
    /* The old total is the match's own number, counted from 0. With start 2 and limit 3, matches
       2, 3 and 4 are kept and the others just counted. */
    if (w->total++ >= w->start && w->page.count < w->limit)
        push(&w->page, node);
}

/* The order of a selection sort that swaps the smallest remaining node (the
 * first found among equals) into each place in turn. A tournament tree over
 * the places finds that node in a walk up the tree instead of a scan of the
 * rest, so only the places up to the end of the page cost anything. */
#define NO_PLACE ((size_t)-1)

/* leaves is a power of two: 5 nodes give 8 leaves and a tree of 16 slots, where place 4 sits at
   slot 12 and slots 13 to 15 hold NO_PLACE. Slots store places, not node pointers, so a swap of
   nodes needs a replay. Slot 0 is unused. */
typedef struct selection {
    cd_item_t **nodes;
    unsigned char *matched; /* moves with its node */
    size_t count;
    size_t leaves;
    size_t *tree; /* tree[1] the winner; leaf of place i at leaves + i */
    const cd_sort_key_t *keys;
    int key_count;
} selection;

static size_t winner(const selection *s, size_t a, size_t b)
{
    if (a == NO_PLACE)
        return b;
    if (b == NO_PLACE)
        return a;
    int c = compare_nodes(s->nodes[a], s->nodes[b], s->keys, s->key_count);
    if (c != 0)
        return c < 0 ? a : b;
    return a < b ? a : b;
}

static void replay(selection *s, size_t place)
{
    /* Recomputes the ancestors of one leaf: place 4 of 8 leaves goes from slot 12 to 6, 3 and 1.
       With a single leaf, tree[1] is the leaf itself and the loop does not run. */
    for (size_t k = (s->leaves + place) / 2; k >= 1; k /= 2)
        s->tree[k] = winner(s, s->tree[2 * k], s->tree[2 * k + 1]);
}

static int selection_init(selection *s)
{
    s->leaves = 1;
    while (s->leaves < s->count)
        s->leaves *= 2;
    s->tree = malloc(2 * s->leaves * sizeof(*s->tree));
    if (!s->tree)
        return -1;
    for (size_t i = 0; i < s->leaves; i++)
        s->tree[s->leaves + i] = i < s->count ? i : NO_PLACE;
    for (size_t k = s->leaves - 1; k >= 1; k--)
        s->tree[k] = winner(s, s->tree[2 * k], s->tree[2 * k + 1]);
    return 0;
}

/* Fills place i (every place before it is filled). */
static void selection_fill(selection *s, size_t i)
{
    /* The displaced node moves to place j, so equal nodes can change their order: B1, B2, A
       becomes A, B2, B1. Both leaves then need a replay; the one for i comes second, after leaf i
       is retired, and settles the ancestors they share. */
    size_t j = s->tree[1];
    if (j != i) {
        cd_item_t *node = s->nodes[i];
        s->nodes[i] = s->nodes[j];
        s->nodes[j] = node;
        unsigned char matched = s->matched[i];
        s->matched[i] = s->matched[j];
        s->matched[j] = matched;
        replay(s, j);
    }
    s->tree[s->leaves + i] = NO_PLACE;
    replay(s, i);
}

static int sorted_page(page_window *w, cd_item_t **nodes, size_t count, const search_criteria_t *criteria,
                       const cd_sort_key_t *keys, int key_count)
{
    selection s = {nodes, malloc(count), count, 0, NULL, keys, key_count};
    if (!s.matched)
        return -1;
    size_t matches = 0;
    /* Matches are counted up front, so the loop below can stop as soon as the page is full or the
       last match has been placed. Nodes that do not match keep their places in the sort, since
       their swaps can affect the order of equal ones. */
    for (size_t i = 0; i < count; i++)
        matches += s.matched[i] = (unsigned char)search_criteria_match(criteria, nodes[i]);
    if (selection_init(&s) < 0) {
        free(s.matched);
        return -1;
    }
    for (size_t i = 0; i < count && w->total < matches && w->page.count < w->limit; i++) {
        selection_fill(&s, i);
        if (s.matched[i])
            offer(w, nodes[i]);
    }
    /* offer counted just the matches reached before the loop ended; the caller wants them all. */
    w->total = matches;
    free(s.tree);
    free(s.matched);
    return 0;
}

cd_item_t **cd_filter_items(cd_item_t *first, int depth, const cd_query_filter_t *filter,
                            int *number_returned, int *total_matches, int *result)
{
    assert(filter != NULL && "filter != NULL");
    assert(number_returned != NULL && "number_returned != NULL");
    assert(total_matches != NULL && "total_matches != NULL");
    *number_returned = 0;
    *total_matches = 0;
    *result = 0;

    cd_sort_key_t keys[CD_SORT_MAX_KEYS];
    int key_count = cd_parse_sort_criteria(filter->sort_criteria, keys);
    if (key_count < 0) {
        *result = SORT_INVALID;
        key_count = 0;
    }
    page_window w = {filter->starting_index > 0 ? (size_t)filter->starting_index : 0,
                     filter->requested_count > 0 ? (size_t)filter->requested_count : (size_t)-1, 0, {0}};
    search_criteria_t *criteria = NULL;
    int failed = 0;
    /* With bad search criteria nothing is gathered and the page comes out empty. An earlier sort
       error stays in result. */
    if (search_criteria_parse(filter->search_criteria, &criteria) != 0) {
        if (*result == 0)
            *result = SEARCH_CRITERIA_INVALID;
    } else if (key_count == 0 && depth <= 0) {
        /* In listing order only the page is gathered; the rest is counted. */
        for (cd_item_t *n = first; n; n = depth == CD_DEPTH_SIBLINGS ? n->next : NULL)
            if (search_criteria_match(criteria, n))
                offer(&w, n);
    } else {
        /* Here the candidates are listed first, because descendants come from a recursive walk and
           a sort needs them in one array to swap in; the tree itself is not reordered. */
        node_list candidates = {0};
        if (depth == CD_DEPTH_SIBLINGS) {
            for (cd_item_t *n = first; n; n = n->next)
                push(&candidates, n);
        } else if (first) {
            collect(&candidates, first, depth);
        }
        if (candidates.failed) {
            failed = 1;
        } else if (key_count == 0) {
            for (size_t i = 0; i < candidates.count; i++)
                if (search_criteria_match(criteria, candidates.nodes[i]))
                    offer(&w, candidates.nodes[i]);
        } else if (candidates.count > 0) {
            failed = sorted_page(&w, candidates.nodes, candidates.count, criteria, keys, key_count) < 0;
        }
        free(candidates.nodes);
    }
    search_criteria_free(criteria);
    /* An empty page still gets an allocated array, so that null stands for lack of memory alone. */
    if (!failed && !w.page.nodes)
        w.page.nodes = malloc(sizeof(*w.page.nodes));
    if (failed || w.page.failed || !w.page.nodes) {
        free(w.page.nodes);
        return NULL;
    }
    *number_returned = (int)w.page.count;
    *total_matches = (int)w.total;
    return w.page.nodes;
}

cd_item_t **cd_filter_children(cd_item_t *container, const cd_query_filter_t *filter, int *number_returned,
                               int *total_matches, int *result)
{
    cd_sort_key_t keys[CD_SORT_MAX_KEYS];
    search_criteria_t *criteria = NULL;
    /* Plain means no sort key and no criteria. Invalid texts are not plain either, so they reach
       cd_filter_items, which sets the error code. A failed child_index ends up there too, which
       costs speed but not the answer. */
    int plain = cd_parse_sort_criteria(filter->sort_criteria, keys) == 0 &&
                search_criteria_parse(filter->search_criteria, &criteria) == 0 && !criteria;
    search_criteria_free(criteria);
    int count = 0;
    cd_item_t **index = plain ? child_index(container, &count) : NULL;
    if (!index)
        return cd_filter_items(container->children, CD_DEPTH_SIBLINGS, filter, number_returned, total_matches,
                               result);
    size_t start = filter->starting_index > 0 ? (size_t)filter->starting_index : 0;
    /* A start past the end gives an empty page. With 50 children, start 40 and 25 requested, left
       is 10 and total_matches 50. */
    size_t left = start < (size_t)count ? (size_t)count - start : 0;
    if (filter->requested_count > 0 && (size_t)filter->requested_count < left)
        left = (size_t)filter->requested_count;
    /* A copy, so the caller can free it while the container keeps its cache. */
    cd_item_t **page = malloc((left ? left : 1) * sizeof(*page));
    if (!page)
        return NULL;
    if (left)
        memcpy(page, index + start, left * sizeof(*page));
    *number_returned = (int)left;
    *total_matches = count;
    *result = 0;
    return page;
}
