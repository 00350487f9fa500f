/* The two profiles (factory and user) and the merged-store handle. */
#define _GNU_SOURCE
#include "configdbapi.h"
#include "configdb_internal.h"
#include "require.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Keeps a configuration as two trees, one loaded from a factory profile and one from a user
   profile, both owned by a handle from open to close. Lookups try the user tree first and fall
   back to the factory tree. Sets and deletes change only the user tree, in memory, until it is
   saved. A walk runs over a temporary merge of both. */
static const char default_user_profile[] = "/tmp/configdb/default.cf";
static const char default_factory_profile[] = "/tmp/configdb/factory.cf";

/* A variable set to an empty string counts as unset. The environment is read on each call, so
   changing CONFIG_PROFILE between open and save redirects the save. The result must not be freed. */
static const char *profile_path(const char *variable, const char *fallback)
{
    const char *path = getenv(variable);
    return (path && *path) ? path : fallback;
}

const char *factory_profile_path(void)
{
    return profile_path("FACTORY_PROFILE", default_factory_profile);
}

config_key *load_default_config(void)
{
    return load_config(profile_path("CONFIG_PROFILE", default_user_profile));
}

config_key *load_factory_config(void)
{
    return load_config(factory_profile_path());
}

int save_default_config(config_key *key)
{
    return save_config(key, profile_path("CONFIG_PROFILE", default_user_profile));
}

int save_factory_config(config_key *key)
{
    return save_config(key, factory_profile_path());
}

configdb_handle *configdb_open(void)
{
    configdb_handle *handle = malloc(sizeof(*handle));
    REQUIRE(handle != NULL);
    handle->factory = load_factory_config();
    handle->user = load_default_config();
    return handle;
}

void configdb_close(configdb_handle *handle)
{
    REQUIRE(handle != NULL);
    delete_config(handle->factory);
    delete_config(handle->user);
    free(handle);
}

static config_value *find_value(config_key *root, const char *path, const char *name)
{
    config_key *key = get_subkey(root, path);
    return key ? get_value(key, name) : NULL;
}

/* The text returned is the tree's own data, not a copy, so the caller must not free it. */
const char *configdb_get(configdb_handle *handle, const char *path, const char *name)
{
    REQUIRE(handle != NULL);
    REQUIRE(path != NULL);
    REQUIRE(name != NULL);
    config_value *value = find_value(handle->user, path, name);
    /* The factory tree is tried only when the user tree has no such value. A user value that is
       empty or not text hides the factory one and is reported as it stands or as "". */
    if (!value)
        value = find_value(handle->factory, path, name);
    if (!value || value->type != CONFIG_TYPE_TEXT)
        return "";
    return value->data;
}

/* Accepts only text that is a decimal number to its end: "12" gives 12, while "12a" and "12 " give
   def. Leading white space is allowed by strtol. */
int configdb_get_int(configdb_handle *handle, const char *path, const char *name, int def)
{
    const char *text = configdb_get(handle, path, name);
    if (!text || !*text)
        return def;
    char *end = NULL;
    /* strtol sets errno on overflow but doesn't clear it on success, so an old ERANGE would
       otherwise reject a good number. */
    errno = 0;
    long number = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE)
        return def;
    /* Where long has 64 bits, "4294967295" passes the range check and comes out as -1. */
    return (int)(unsigned int)(unsigned long)number; /* low 32 bits */
}

/* A missing value, one that isn't text and an empty text all count as empty. */
int configdb_is_empty(configdb_handle *handle, const char *path, const char *name)
{
    const char *text = configdb_get(handle, path, name);
    return (!text || !*text) ? 1 : 0;
}

/* The file format has no escapes: a newline would start a forged line and a
 * ':' or '/' would move the text into another key or value. What is set must
 * also load again: no empty key name, no line longer than the loader reads. */
static int storable(const char *path, const char *name, const char *text)
{
    /* A '/' is allowed here because it separates the keys of a path; the check on name below
       forbids it. */
    if (!*path || strpbrk(path, ":\n\r") || !config_key_path_ok(path))
        return 0;
    if (!config_line_fits(path, name, text))
        return 0;
    if (strpbrk(name, ":/\n\r"))
        return 0;
    if (text && strpbrk(text, "\n\r"))
        return 0;
    return 1;
}

/* Returns 1 when the value was stored and 0 when it was refused. */
int configdb_set(configdb_handle *handle, const char *path, const char *name, const char *text)
{
    REQUIRE(handle != NULL);
    REQUIRE(path != NULL);
    if (!name || !*name)
        return 0;
    if (!storable(path, name, text))
        return 0;
    /* Refuse before creating the key, so a failed set leaves no trace. */
    config_value *old = find_value(handle->user, path, name);
    if (old && (old->flags & CONFIG_VALUE_READONLY))
        return 0;
    config_key *key = create_subkey(handle->user, path);
    return set_value(key, name, CONFIG_TYPE_TEXT, (void *)text) ? 1 : 0;
}

/* Removes only the user's value, so a factory value of the same name shows through again in later
   lookups. */
int configdb_delete(configdb_handle *handle, const char *path, const char *name)
{
    REQUIRE(handle != NULL);
    REQUIRE(path != NULL);
    REQUIRE(name != NULL);
    config_key *key = get_subkey(handle->user, path);
    return key ? delete_value(key, name) : 0;
}

int configdb_save(configdb_handle *handle)
{
    REQUIRE(handle != NULL);
    return save_default_config(handle->user);
}

void configdb_walk(configdb_handle *handle, const char *path, int depth,
                   configdb_walk_callback callback, void *context)
{
    REQUIRE(handle != NULL);
    REQUIRE(callback != NULL);
    /* The merge goes into a scratch tree so that the walk leaves the handle's trees unchanged. It
       is deleted before returning, so the callback must not keep pointers into it. */
    config_key *scratch = create_config();
    merge_keys(scratch, handle->factory, 15);
    merge_keys(scratch, handle->user, 15);
    /* A null path walks from the root; a path found in neither profile means the callback is not
       called. */
    config_key *start = path ? get_subkey(scratch, path) : scratch;
    if (start) {
        char buf[4096] = "";
        walk_key(start, depth, buf, 0, callback, context);
    }
    delete_config(scratch);
}
