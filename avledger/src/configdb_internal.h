/* Rules shared by the key tree's loader and the store's set. */
#ifndef AVLEDGER_CONFIGDB_INTERNAL_H
#define AVLEDGER_CONFIGDB_INTERNAL_H

/* 1 when a key path has no empty component before a '/' and is short enough
 * for a save to write it again. */
int config_key_path_ok(const char *path);

/* 1 when the value line a save writes for these can be read back whole. */
int config_line_fits(const char *path, const char *name, const char *text);

#endif
