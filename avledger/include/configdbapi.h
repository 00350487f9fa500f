/* Configuration store: key trees, text profiles and the two-profile handle. */
#ifndef CONFIGDBAPI_H
#define CONFIGDBAPI_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Merge flags */
#define CONFIG_MERGE_VALUES  1u
#define CONFIG_MERGE_SUBKEYS 2u
#define CONFIG_MERGE_FLAGS   4u
#define CONFIG_MERGE_DEEP    8u

/* Value flag bit 0: neither replaced nor deleted. */
#define CONFIG_VALUE_READONLY 1u

/* Delete flag bit 0: also delete everything below the key. */
#define CONFIG_DELETE_RECURSIVE 1

/* Value type 1: data is a text owned by the record. */
#define CONFIG_TYPE_TEXT 1

typedef struct config_value {
    char *name;
    uint32_t flags;
    int type;
    void *data;
} config_value;

struct config_value_index;

typedef struct config_key {
    char *name;
    uint32_t flags;
    int subkey_capacity;
    int subkey_count;
    struct config_key *subkeys;
    int value_capacity;
    int value_count;
    config_value *values;
    /* Finds values by name in a key with many of them; kept by the functions
     * below, so a value's name is changed only through them. */
    struct config_value_index *value_index;
} config_key;

typedef struct configdb_handle {
    config_key *factory;
    config_key *user;
} configdb_handle;

/* Walk callback: (key path, value name, value text, context); name and data
 * are NULL for the call that announces a key. */
typedef void (*configdb_walk_callback)(const char *path, const char *name,
                                       const char *data, void *context);

/* Key tree */
config_key *create_config(void);
void delete_config(config_key *root);
int count_subkeys(const config_key *key);
int count_values(const config_key *key);
config_key *get_subkey_at(config_key *key, int index);
config_key *get_subkey(config_key *key, const char *path);
config_key *create_subkey(config_key *key, const char *path);
int delete_subkey_at(config_key *key, int index, int flags);
int delete_subkey(config_key *key, const char *name, int flags);
config_value *get_value_at(config_key *key, int index);
config_value *get_value(config_key *key, const char *name);
config_value *set_value_at(config_key *key, int index, int type, void *data);
config_value *set_value(config_key *key, const char *name, int type, void *data);
int delete_value_at(config_key *key, int index);
int delete_value(config_key *key, const char *name);
config_key *merge_keys(config_key *dst, const config_key *src, unsigned flags);
config_key *import_config(FILE *stream);
int export_config(config_key *key, FILE *stream);

/* Files */
config_key *load_config(const char *filename);
int save_config(config_key *key, const char *filename);
int walk_key(config_key *key, int depth, char *path, size_t path_len,
             configdb_walk_callback callback, void *context);

/* Profiles (paths from CONFIG_PROFILE and FACTORY_PROFILE) */
const char *factory_profile_path(void);
config_key *load_default_config(void);
config_key *load_factory_config(void);
int save_default_config(config_key *key);
int save_factory_config(config_key *key);

/* Merged store */
configdb_handle *configdb_open(void);
void configdb_close(configdb_handle *handle);
const char *configdb_get(configdb_handle *handle, const char *path, const char *name);
int configdb_get_int(configdb_handle *handle, const char *path, const char *name, int def);
int configdb_is_empty(configdb_handle *handle, const char *path, const char *name);
int configdb_set(configdb_handle *handle, const char *path, const char *name, const char *text);
int configdb_delete(configdb_handle *handle, const char *path, const char *name);
int configdb_save(configdb_handle *handle);
void configdb_walk(configdb_handle *handle, const char *path, int depth,
                   configdb_walk_callback callback, void *context);

#ifdef __cplusplus
}
#endif

#endif
