/* Configuration key tree, its text file format and the safe save. */
#define _GNU_SOURCE
#include "configdbapi.h"
#include "configdb_internal.h"
#include "require.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define SUBKEY_STEP 32
#define FIRST_VALUE_CAPACITY 32
#define PATH_BUF 4096
#define LINE_BUF 70661
/* Keys with fewer values are searched in order; the index would cost more. */
#define INDEX_MIN_VALUES 16

/* A growing array of frames: the walks over a tree keep their own stack, so a
 * deep tree costs heap, never the thread's stack. */
struct frame_stack {
    void *items;
    size_t count;
    size_t capacity;
};

static void *stack_push(struct frame_stack *stack, size_t size)
{
    if (stack->count == stack->capacity) {
        size_t capacity = stack->capacity ? stack->capacity * 2 : 16;
        void *grown = realloc(stack->items, capacity * size);
        REQUIRE(grown != NULL);
        stack->items = grown;
        stack->capacity = capacity;
    }
    return (char *)stack->items + size * stack->count++;
}

static const char header_line1[] = "##config file, version 1\n";
static const char header_line2[] =
    "## Format: reserved:reserved:key:value name:reserved:value data\n";

static void init_key(config_key *key)
{
    memset(key, 0, sizeof(*key));
}

/* Open addressing over the key's value slots: a slot holds a value's index
 * plus one, 0 when empty. It covers values 0 to count - 1; a deletion moves
 * values down, so it drops the index and the next lookup builds it again. */
struct config_value_index {
    int count;
    size_t mask; /* number of slots - 1, a power of two */
    int slots[];
};

static size_t name_hash(const char *name)
{
    size_t h = 2166136261u; /* FNV-1a */
    for (const unsigned char *p = (const unsigned char *)name; *p; p++)
        h = (h ^ *p) * 16777619u;
    return h;
}

static void drop_value_index(config_key *key)
{
    free(key->value_index);
    key->value_index = NULL;
}

/* The slot of the first value of that name, or the empty slot where it goes. */
static int *index_slot(struct config_value_index *index, const config_value *values,
                       const char *name)
{
    size_t i = name_hash(name) & index->mask;
    for (;;) {
        int *slot = &index->slots[i];
        if (*slot == 0)
            return slot;
        const char *other = values[*slot - 1].name;
        if (other && strcmp(other, name) == 0)
            return slot;
        i = (i + 1) & index->mask;
    }
}

/* Adds the value at `at`; the index stays at most half full. */
static void index_add(config_key *key, int at)
{
    struct config_value_index *index = key->value_index;
    const char *name = key->values[at].name;
    if (name) {
        int *slot = index_slot(index, key->values, name);
        if (*slot == 0)
            *slot = at + 1; /* a name already there keeps its first value */
    }
    index->count = at + 1;
}

static void build_value_index(config_key *key)
{
    drop_value_index(key);
    size_t slots = 64;
    while (slots < 2 * (size_t)key->value_count + 2)
        slots *= 2;
    struct config_value_index *index = calloc(1, sizeof(*index) + slots * sizeof(int));
    REQUIRE(index != NULL);
    index->mask = slots - 1;
    key->value_index = index;
    for (int i = 0; i < key->value_count; i++)
        index_add(key, i);
}

static void destroy_value(config_value *value)
{
    free(value->name);
    if (value->type == CONFIG_TYPE_TEXT)
        free(value->data);
    memset(value, 0, sizeof(*value));
}

/* Frees what the key itself owns; its sub-keys are already destroyed. */
static void release_key(config_key *key)
{
    for (int i = 0; i < key->value_count; i++)
        destroy_value(&key->values[i]);
    free(key->subkeys);
    free(key->values);
    free(key->value_index);
    free(key->name);
    init_key(key);
}

struct destroy_frame {
    config_key *key;
    int next; /* next sub-key to destroy */
};

static void destroy_key(config_key *key)
{
    struct frame_stack stack = { 0 };
    struct destroy_frame *top = stack_push(&stack, sizeof(*top));
    top->key = key;
    top->next = 0;
    while (stack.count) {
        top = (struct destroy_frame *)stack.items + stack.count - 1;
        if (top->next < top->key->subkey_count) {
            config_key *sub = &top->key->subkeys[top->next++];
            struct destroy_frame *child = stack_push(&stack, sizeof(*child));
            child->key = sub;
            child->next = 0;
            continue;
        }
        release_key(top->key);
        stack.count--;
    }
    free(stack.items);
}

static char *copy_text(const char *text, size_t len)
{
    char *copy = malloc(len + 1);
    REQUIRE(copy != NULL);
    memcpy(copy, text, len);
    copy[len] = '\0';
    return copy;
}

static config_key *append_subkey(config_key *key, const char *name, size_t len)
{
    if (key->subkey_count == key->subkey_capacity) {
        int capacity = key->subkey_capacity + SUBKEY_STEP;
        config_key *grown = malloc(sizeof(*grown) * (size_t)capacity);
        REQUIRE(grown != NULL);
        if (key->subkey_count)
            memcpy(grown, key->subkeys, sizeof(*grown) * (size_t)key->subkey_count);
        for (int i = key->subkey_count; i < capacity; i++)
            init_key(&grown[i]);
        free(key->subkeys);
        key->subkeys = grown;
        key->subkey_capacity = capacity;
    }
    config_key *sub = &key->subkeys[key->subkey_count++];
    init_key(sub);
    sub->name = copy_text(name, len);
    return sub;
}

static config_value *append_value(config_key *key, const char *name)
{
    if (key->value_count == key->value_capacity) {
        /* Doubling: a section of many values loads in linear time. */
        REQUIRE(key->value_capacity <= INT_MAX / 2);
        int capacity = key->value_capacity ? key->value_capacity * 2 : FIRST_VALUE_CAPACITY;
        config_value *grown = malloc(sizeof(*grown) * (size_t)capacity);
        REQUIRE(grown != NULL);
        if (key->value_count)
            memcpy(grown, key->values, sizeof(*grown) * (size_t)key->value_count);
        memset(&grown[key->value_count], 0,
               sizeof(*grown) * (size_t)(capacity - key->value_count));
        free(key->values);
        key->values = grown;
        key->value_capacity = capacity;
    }
    config_value *value = &key->values[key->value_count++];
    memset(value, 0, sizeof(*value));
    value->name = copy_text(name, strlen(name));
    struct config_value_index *index = key->value_index;
    if (index && index->count == key->value_count - 1 &&
        2 * (size_t)key->value_count + 2 <= index->mask + 1)
        index_add(key, key->value_count - 1);
    else
        drop_value_index(key);
    return value;
}

/* One path component of `len` bytes. */
static config_key *open_subkey1(config_key *key, const char *name, size_t len, int create)
{
    for (int i = 0; i < key->subkey_count; i++) {
        const char *sub = key->subkeys[i].name;
        if (sub && strlen(sub) == len && memcmp(sub, name, len) == 0)
            return &key->subkeys[i];
    }
    return create ? append_subkey(key, name, len) : NULL;
}

/* Components followed by '/' count even when empty; the last one only when not empty. */
static config_key *open_subkey(config_key *key, const char *path, int create)
{
    const char *p = path;
    for (;;) {
        const char *slash = strchr(p, '/');
        if (!slash) {
            if (*p == '\0')
                return key;
            return open_subkey1(key, p, strlen(p), create);
        }
        key = open_subkey1(key, p, (size_t)(slash - p), create);
        if (!key)
            return NULL;
        p = slash + 1;
    }
}

static int find_value_index(config_key *key, const char *name)
{
    if (key->value_count < INDEX_MIN_VALUES) {
        for (int i = 0; i < key->value_count; i++)
            if (key->values[i].name && strcmp(key->values[i].name, name) == 0)
                return i;
        return -1;
    }
    if (!key->value_index || key->value_index->count != key->value_count)
        build_value_index(key);
    return *index_slot(key->value_index, key->values, name) - 1;
}

config_key *create_config(void)
{
    config_key *root = malloc(sizeof(*root));
    REQUIRE(root != NULL);
    init_key(root);
    root->name = copy_text("", 0);
    return root;
}

void delete_config(config_key *root)
{
    REQUIRE(root != NULL);
    destroy_key(root);
    free(root);
}

int count_subkeys(const config_key *key)
{
    REQUIRE(key != NULL);
    return key->subkey_count;
}

int count_values(const config_key *key)
{
    REQUIRE(key != NULL);
    return key->value_count;
}

config_key *get_subkey_at(config_key *key, int index)
{
    REQUIRE(key != NULL);
    if (index < 0 || index >= key->subkey_count)
        return NULL;
    return &key->subkeys[index];
}

config_key *get_subkey(config_key *key, const char *path)
{
    REQUIRE(key != NULL);
    REQUIRE(path != NULL);
    return open_subkey(key, path, 0);
}

config_key *create_subkey(config_key *key, const char *path)
{
    REQUIRE(key != NULL);
    REQUIRE(path != NULL);
    return open_subkey(key, path, 1);
}

int delete_subkey_at(config_key *key, int index, int flags)
{
    REQUIRE(key != NULL);
    if (index < 0 || index >= key->subkey_count)
        return 0;
    config_key *sub = &key->subkeys[index];
    if (!(flags & CONFIG_DELETE_RECURSIVE) && sub->subkey_count > 0)
        return 0;
    destroy_key(sub);
    memmove(sub, sub + 1, sizeof(*sub) * (size_t)(key->subkey_count - index - 1));
    key->subkey_count--;
    init_key(&key->subkeys[key->subkey_count]);
    return 1;
}

int delete_subkey(config_key *key, const char *name, int flags)
{
    REQUIRE(key != NULL);
    REQUIRE(name != NULL);
    for (int i = 0; i < key->subkey_count; i++)
        if (key->subkeys[i].name && strcmp(key->subkeys[i].name, name) == 0)
            return delete_subkey_at(key, i, flags);
    return 0;
}

config_value *get_value_at(config_key *key, int index)
{
    REQUIRE(key != NULL);
    if (index < 0 || index >= key->value_count)
        return NULL;
    return &key->values[index];
}

config_value *get_value(config_key *key, const char *name)
{
    REQUIRE(key != NULL);
    if (!name)
        return NULL;
    int index = find_value_index(key, name);
    return index < 0 ? NULL : &key->values[index];
}

static void store_data(config_value *value, int type, void *data)
{
    if (value->type == CONFIG_TYPE_TEXT)
        free(value->data);
    value->type = type;
    if (type == CONFIG_TYPE_TEXT && data)
        value->data = copy_text(data, strlen(data));
    else
        value->data = data;
}

config_value *set_value_at(config_key *key, int index, int type, void *data)
{
    REQUIRE(key != NULL);
    if (index < 0 || index >= key->value_count)
        return NULL;
    config_value *value = &key->values[index];
    if (value->flags & CONFIG_VALUE_READONLY)
        return NULL;
    store_data(value, type, data);
    return value;
}

config_value *set_value(config_key *key, const char *name, int type, void *data)
{
    REQUIRE(key != NULL);
    if (!name || !*name)
        return NULL;
    int index = find_value_index(key, name);
    if (index >= 0)
        return set_value_at(key, index, type, data);
    config_value *value = append_value(key, name);
    store_data(value, type, data);
    return value;
}

int delete_value_at(config_key *key, int index)
{
    REQUIRE(key != NULL);
    if (index < 0 || index >= key->value_count)
        return 0;
    config_value *value = &key->values[index];
    if (value->flags & CONFIG_VALUE_READONLY)
        return 0;
    destroy_value(value);
    memmove(value, value + 1, sizeof(*value) * (size_t)(key->value_count - index - 1));
    key->value_count--;
    drop_value_index(key);
    memset(&key->values[key->value_count], 0, sizeof(config_value));
    return 1;
}

int delete_value(config_key *key, const char *name)
{
    REQUIRE(key != NULL);
    REQUIRE(name != NULL);
    int index = find_value_index(key, name);
    return index < 0 ? 0 : delete_value_at(key, index);
}

struct merge_frame {
    config_key *dst;
    const config_key *src;
    int next; /* next source sub-key */
};

static void merge_values(config_key *dst, const config_key *src, unsigned flags)
{
    for (int i = 0; i < src->value_count; i++) {
        const config_value *from = &src->values[i];
        config_value *to = set_value(dst, from->name, from->type, from->data);
        if (to && (flags & CONFIG_MERGE_FLAGS))
            to->flags = from->flags;
    }
}

/* Depth-first as a recursion would go: a key's values, then each sub-key
 * with everything below it before its next sibling. */
config_key *merge_keys(config_key *dst, const config_key *src, unsigned flags)
{
    if (!dst || !src)
        return dst;
    if (flags & CONFIG_MERGE_VALUES)
        merge_values(dst, src, flags);
    if (!(flags & CONFIG_MERGE_SUBKEYS))
        return dst;

    struct frame_stack stack = { 0 };
    struct merge_frame *top = stack_push(&stack, sizeof(*top));
    *top = (struct merge_frame){ dst, src, 0 };
    while (stack.count) {
        top = (struct merge_frame *)stack.items + stack.count - 1;
        if (top->next >= top->src->subkey_count) {
            stack.count--;
            continue;
        }
        const config_key *from = &top->src->subkeys[top->next++];
        if (!from->name)
            continue;
        config_key *to = open_subkey(top->dst, from->name, 1);
        if (flags & CONFIG_MERGE_FLAGS)
            to->flags = from->flags;
        if (!(flags & CONFIG_MERGE_DEEP))
            continue;
        if (flags & CONFIG_MERGE_VALUES)
            merge_values(to, from, flags);
        /* `to` lives in its parent's array, which does not grow while the
         * frames above it work below `to`. */
        struct merge_frame *child = stack_push(&stack, sizeof(*child));
        *child = (struct merge_frame){ to, from, 0 };
    }
    free(stack.items);
    return dst;
}

struct walk_frame {
    config_key *key;
    int depth;
    size_t base; /* where the sub-keys' names go in the path */
    int next;    /* next sub-key */
};

/* The key's values, then (unless the depth ends here) a frame for its
 * sub-keys; 0 when the path buffer cannot take them. */
static int walk_enter(struct frame_stack *stack, config_key *key, int depth, char *path,
                      size_t path_len, configdb_walk_callback callback, void *context)
{
    for (int i = 0; i < key->value_count; i++) {
        const config_value *value = &key->values[i];
        if (value->data)
            callback(path, value->name, value->data, context);
    }
    if (depth == 1)
        return 1;
    size_t base = path_len;
    if (base > 0) {
        if (base + 1 > PATH_BUF - 1)
            return 0;
        path[base++] = '/';
        path[base] = '\0';
    }
    struct walk_frame *frame = stack_push(stack, sizeof(*frame));
    *frame = (struct walk_frame){ key, depth, base, 0 };
    return 1;
}

int walk_key(config_key *key, int depth, char *path, size_t path_len,
             configdb_walk_callback callback, void *context)
{
    REQUIRE(key != NULL);
    REQUIRE(path != NULL);
    struct frame_stack stack = { 0 };
    int ok = walk_enter(&stack, key, depth, path, path_len, callback, context);
    while (ok && stack.count) {
        struct walk_frame *top = (struct walk_frame *)stack.items + stack.count - 1;
        if (top->next >= top->key->subkey_count) {
            path[top->base] = '\0';
            stack.count--;
            continue;
        }
        config_key *sub = &top->key->subkeys[top->next++];
        if (!sub->name) {
            ok = 0;
            break;
        }
        size_t len = strlen(sub->name);
        if (top->base + len > PATH_BUF - 1) {
            ok = 0;
            break;
        }
        memcpy(path + top->base, sub->name, len + 1);
        callback(path, NULL, NULL, context);
        /* Depth 0 (no limit) goes negative and never reaches 1. */
        int depth_below = top->depth - 1;
        ok = walk_enter(&stack, sub, depth_below, path, top->base + len, callback, context);
    }
    free(stack.items);
    return ok;
}

static void export_walk_fun(const char *path, const char *name, const char *data, void *context)
{
    fprintf((FILE *)context, "::%s:%s::%s\n", path, name ? name : "", data ? data : "");
}

/* Returns 0 when the tree could not be written whole (a key path too long
 * for the walk), so that a save never replaces a profile with a cut one. */
int export_config(config_key *key, FILE *stream)
{
    REQUIRE(key != NULL);
    REQUIRE(stream != NULL);
    char path[PATH_BUF] = "";
    fputs(header_line1, stream);
    fputs(header_line2, stream);
    return walk_key(key, 0, path, 0, export_walk_fun, stream);
}

int config_key_path_ok(const char *path)
{
    /* An empty component names a key whose name is empty; a chain of them is
     * as deep as it is long. A trailing '/' names the key before it. */
    if (path[0] == '/' || strstr(path, "//"))
        return 0;
    size_t len = strlen(path);
    if (len && path[len - 1] == '/')
        len--;
    /* What the walk (and so a save) can write again: it also needs room for
     * the '/' it puts after every key's path. */
    return len <= PATH_BUF - 2;
}

int config_line_fits(const char *path, const char *name, const char *text)
{
    size_t path_len = strlen(path);
    if (path_len && path[path_len - 1] == '/')
        path_len--;
    /* "::" path ":" name "::" text "\n", as the loader reads one line. */
    size_t line = 2 + path_len + 1 + strlen(name) + 2 + (text ? strlen(text) : 0) + 1;
    return line <= LINE_BUF - 1;
}

static void parse_line(config_key *root, char *line)
{
    const char *p = line;
    while (isspace((unsigned char)*p))
        p++;
    if (*p == '#')
        return;

    char *field[6];
    char *cursor = line;
    field[0] = line;
    for (int i = 1; i < 6; i++) {
        char *colon = strchr(cursor, ':');
        if (!colon)
            return;
        *colon = '\0';
        cursor = colon + 1;
        field[i] = cursor;
    }
    const char *key_path = field[2];
    const char *value_name = field[3];
    char *value_data = field[5];
    if (*key_path == '\0' || !config_key_path_ok(key_path))
        return;
    config_key *key = create_subkey(root, key_path);
    set_value(key, value_name, CONFIG_TYPE_TEXT, value_data);
}

/* As fgets, but gives the number of bytes read, so that a NUL inside a line
 * cannot hide its line end. */
static size_t read_line(FILE *stream, char *buf, size_t size)
{
    size_t len = 0;
    while (len + 1 < size) {
        int c = getc_unlocked(stream);
        if (c == EOF)
            break;
        buf[len++] = (char)c;
        if (c == '\n')
            break;
    }
    buf[len] = '\0';
    return len;
}

config_key *import_config(FILE *stream)
{
    REQUIRE(stream != NULL);
    config_key *root = create_config();
    char *buf = malloc(LINE_BUF);
    REQUIRE(buf != NULL);
    int dropping = 0; /* inside an over-long line */

    flockfile(stream);
    size_t len;
    while ((len = read_line(stream, buf, LINE_BUF)) > 0) {
        int complete = buf[len - 1] == '\n';
        if (complete)
            buf[--len] = '\0';
        /* A NUL would cut the line short: the line is broken, not shorter. */
        int broken = memchr(buf, '\0', len) != NULL;
        if (complete) {
            if (dropping) {
                /* The end of an over-long line: dropped with the rest of it. */
                dropping = 0;
                continue;
            }
            if (!broken)
                parse_line(root, buf);
        } else if (feof(stream)) {
            if (!dropping && !broken)
                parse_line(root, buf);
        } else {
            dropping = 1;
        }
    }
    funlockfile(stream);
    free(buf);
    return root;
}

config_key *load_config(const char *filename)
{
    REQUIRE(filename != NULL);
    FILE *f = fopen(filename, "r");
    if (!f)
        return create_config();
    config_key *root = import_config(f);
    fclose(f);
    return root;
}

static int fsync_parent_dir(const char *filename)
{
    char *copy = copy_text(filename, strlen(filename));
    int fd = open(dirname(copy), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    free(copy);
    if (fd < 0)
        return 0;
    int ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

/* Writes a uniquely named file beside the target and renames it over the
 * target; the old profile stays in place on any failure. */
int save_config(config_key *key, const char *filename)
{
    REQUIRE(key != NULL);
    REQUIRE(filename != NULL);

    /* The replacement keeps the old file's mode; a new profile holds the
     * front panel's PIN, so it is not world-readable. */
    mode_t mode = 0640;
    struct stat st;
    if (stat(filename, &st) == 0)
        mode = st.st_mode & 07777;

    size_t len = strlen(filename);
    char *tmp = malloc(len + sizeof(".XXXXXX"));
    REQUIRE(tmp != NULL);
    memcpy(tmp, filename, len);
    memcpy(tmp + len, ".XXXXXX", sizeof(".XXXXXX"));

    int fd = mkstemp(tmp);
    if (fd < 0) {
        free(tmp);
        return 0;
    }
    if (fchmod(fd, mode) != 0) {
        close(fd);
        goto err_unlink;
    }
    FILE *f = fdopen(fd, "w");
    if (!f) {
        close(fd);
        goto err_unlink;
    }
    int ok = export_config(key, f);
    if (fflush(f) != 0 || ferror(f))
        ok = 0;
    if (ok && fsync(fileno(f)) != 0)
        ok = 0;
    if (fclose(f) != 0)
        ok = 0;
    if (!ok)
        goto err_unlink;
    if (rename(tmp, filename) != 0)
        goto err_unlink;
    /* The new file is in place; a directory that cannot be synced is not a
     * reason to call the save failed. */
    fsync_parent_dir(filename);
    free(tmp);
    return 1;

err_unlink:
    unlink(tmp);
    free(tmp);
    return 0;
}
