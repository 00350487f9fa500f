/* Path tests, directory creation and removal, directory walks and a file
 * writer that replaces its target in one step. Paths use '/'; the tests
 * follow symbolic links, removal never does. */
#ifndef CLIB_FILE_H
#define CLIB_FILE_H

#include "clib/defs.h"
#include "clib/iterator.h"
#include "clib/stream.h"

CLIB_BEGIN_DECLS

bool path_exists(const char *path);
/* stat fails with ENOENT or ENOTDIR. */
bool path_is_missing(const char *path);
bool path_is_file(const char *path);
bool path_is_dir(const char *path);
bool path_is_absolute(const char *path);
bool path_is_separator(int c);
long path_first_separator(const char *path);
/* Points into path after the last '/'; the whole path without one. */
const char *path_basename(const char *path);
/* Heap copy of everything up to and with the last '/' ("" without one), with
 * room for extra more characters. */
char *path_dir_dup(const char *path, size_t extra);
/* Size of a regular file, else -1. */
int64_t file_size(const char *path);
/* Whether fopen with mode would succeed; never creates or truncates. */
bool file_can_open(const char *path, const char *mode);

bool file_remove(const char *path);
bool file_rename(const char *from, const char *to);
/* Mode 0777 (less the umask); an existing directory counts as made. */
bool dir_create(const char *path);
bool mkdir_p(const char *path);
/* False unless path is a directory (not a link to one); recursive removal
 * unlinks links and never enters them. */
bool dir_remove(const char *path, bool recursive);

/* Called for every entry but "." and ".."; false stops the walk. */
typedef bool (*DirVisit)(const char *dir, const char *name, void *user);
/* Entries the visit accepted (all without a visit), -1 when the directory
 * cannot be opened or a visit returned false. Null or "" is ".". */
long dir_foreach(const char *path, DirVisit visit, void *user);

/* Entry kinds. */
#define DIR_ENTRY_UNKNOWN 0
#define DIR_ENTRY_FILE 1
#define DIR_ENTRY_DIR 2
#define DIR_ENTRY_FIFO 3
#define DIR_ENTRY_LINK 4
#define DIR_ENTRY_SOCKET 5
#define DIR_ENTRY_CHAR_DEVICE 6
#define DIR_ENTRY_BLOCK_DEVICE 7

typedef struct ListDirEntry {
    const char *dir;
    const char *name;
    int kind;
} ListDirEntry;

/* A "ListDir" Iterator: iterator_next gives a ListDirEntry valid until the
 * next call; iterator_remove deletes that entry (a directory with all it
 * holds). Null or "" is ".". */
Iterator *dir_list_open(const char *path);
bool listdir_remove(Iterator *it);

typedef bool (*FileWriter)(Stream *stream, const char *path, void *user);
/* Writes a temporary file in the target's directory through writer and
 * renames it over path; the old file stays when anything fails. kind null:
 * the stdio file kind. */
bool file_write_atomic(const char *path, FileWriter writer, void *user, const StreamOps *kind);

/* n random letters a-z, A-Z and a NUL after them. */
char *random_letters(char *array, size_t n);
/* Overwrites the n characters after the first length with random letters
 * until the path does not exist; false after a bounded number of tries. */
bool make_unique_name(char *path, size_t length, size_t n);

/* Only when standard output is a terminal that reports its size. */
bool terminal_size(int *rows, int *columns);

CLIB_END_DECLS

#endif
