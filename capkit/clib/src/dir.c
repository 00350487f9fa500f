/* Directory walks, the "ListDir" Iterator and directory removal. */
#define _DEFAULT_SOURCE /* d_type and the DT_ names */
#include <dirent.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clib/file.h"
#include "clib/mem.h"
#include "clib/strbuf.h"

/* Walks directories with a callback, removes directory trees and lists entries through an
   Iterator, leaving out "." and "..". dir_remove and dir_foreach call each other through
   remove_entry, so a recursive removal empties a directory before its rmdir and holds one open
   handle per level. The Iterator stays one entry ahead: dir_list_open fetches the first, and
   listdir_next returns the stored one and fetches another, so listdir_has_next only reads a flag.
   The returned entry lives inside the ListDir and is overwritten by the following call. */
static const char *dir_or_dot(const char *path)
{
    return path && *path ? path : ".";
}

static bool is_dot_entry(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

/* dir + "/" + name into a heap block, or null. */
static char *join(const char *dir, const char *name)
{
    /* The two extra bytes hold the slash and the terminator, which the b + 1 below copies along. */
    size_t a = strlen(dir), b = strlen(name);
    char *path = mem_alloc(a + b + 2);
    if (!path)
        return NULL;
    memcpy(path, dir, a);
    path[a] = '/';
    memcpy(path + a + 1, name, b + 1);
    return path;
}

/* Returns the number of entries, or -1 when the directory cannot be opened or visit returns false,
   which ends the walk at once. A null visit just counts. */
long dir_foreach(const char *path, DirVisit visit, void *user)
{
    const char *dir = dir_or_dot(path);
    DIR *handle = opendir(dir);
    if (!handle)
        return -1;
    long count = 0;
    struct dirent *entry;
    while ((entry = readdir(handle))) {
        if (is_dot_entry(entry->d_name))
            continue;
        if (!visit) {
            count++;
            continue;
        }
        if (!visit(dir, entry->d_name, user)) {
            count = -1;
            break;
        }
        count++;
    }
    closedir(handle);
    return count;
}

/* The entry itself, not what a link points to. */
static bool is_real_dir(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

static bool remove_entry(const char *dir, const char *name, void *user)
{
    (void)user;
    char *path = join(dir, name);
    if (!path)
        return false;
    /* The lstat check sends a link to a directory to file_remove, so the walk does not enter its
       target. */
    bool ok = is_real_dir(path) ? dir_remove(path, true) : file_remove(path);
    mem_free(path);
    return ok;
}

bool dir_remove(const char *path, bool recursive)
{
    if (!path || !is_real_dir(path))
        return false;
    /* The first entry that cannot be removed stops the walk; those removed before it stay removed. */
    if (recursive && dir_foreach(path, remove_entry, NULL) < 0)
        return false;
    return rmdir(path) == 0;
}

typedef struct ListDir {
    /* Must stay the first member: the operations cast the Iterator pointer straight to a ListDir. */
    Iterator it;
    ListDirEntry entry;
    StrBuf dir;
    StrBuf name;  /* of the entry returned last */
    StrBuf ahead; /* of the entry read ahead */
    unsigned char ahead_type;
    bool has_next;
    DIR *handle;
} ListDir;

static int kind_of_type(unsigned char type)
{
    switch (type) {
    case DT_REG: return DIR_ENTRY_FILE;
    case DT_DIR: return DIR_ENTRY_DIR;
    case DT_FIFO: return DIR_ENTRY_FIFO;
    case DT_LNK: return DIR_ENTRY_LINK;
    case DT_SOCK: return DIR_ENTRY_SOCKET;
    case DT_CHR: return DIR_ENTRY_CHAR_DEVICE;
    case DT_BLK: return DIR_ENTRY_BLOCK_DEVICE;
    default: return DIR_ENTRY_UNKNOWN;
    }
}

/* Fallback for when readdir gives no usable type. stat follows links, so the kind is that of the
   target, or unknown when stat fails. */
static int kind_of_stat(const char *dir, const char *name)
{
    char *path = join(dir, name);
    struct stat st;
    int kind = DIR_ENTRY_UNKNOWN;
    if (path && stat(path, &st) == 0) {
        if (S_ISREG(st.st_mode))
            kind = DIR_ENTRY_FILE;
        else if (S_ISDIR(st.st_mode))
            kind = DIR_ENTRY_DIR;
        else if (S_ISCHR(st.st_mode))
            kind = DIR_ENTRY_CHAR_DEVICE;
        else if (S_ISBLK(st.st_mode))
            kind = DIR_ENTRY_BLOCK_DEVICE;
        else if (S_ISFIFO(st.st_mode))
            kind = DIR_ENTRY_FIFO;
        else if (S_ISSOCK(st.st_mode))
            kind = DIR_ENTRY_SOCKET;
    }
    mem_free(path);
    return kind;
}

static void read_ahead(ListDir *l)
{
    struct dirent *entry;
    while ((entry = readdir(l->handle)) && is_dot_entry(entry->d_name))
        ;
    /* The name is copied because the next readdir may overwrite it. A failed copy ends the listing
       just as the last entry does. */
    l->has_next = entry && strbuf_copy(&l->ahead, entry->d_name);
    l->ahead_type = entry ? entry->d_type : DT_UNKNOWN;
}

static bool listdir_has_next(Iterator *it)
{
    return ((ListDir *)it)->has_next;
}

static void *listdir_next(Iterator *it)
{
    ListDir *l = (ListDir *)it;
    if (!strbuf_assign(&l->name, &l->ahead))
        return NULL;
    l->entry.name = strbuf_text(&l->name);
    l->entry.kind = kind_of_type(l->ahead_type);
    if (l->entry.kind == DIR_ENTRY_UNKNOWN)
        l->entry.kind = kind_of_stat(l->entry.dir, l->entry.name);
    /* Safe for the returned name only at this point, since ahead is refilled here and that name
       already sits in its own buffer. */
    read_ahead(l);
    return &l->entry;
}

static bool listdir_remove_op(Iterator *it)
{
    ListDir *l = (ListDir *)it;
    /* Acts on the entry returned last, which entry still describes although the handle has already
       read past it. */
    char *path = join(l->entry.dir, l->entry.name);
    if (!path)
        return false;
    bool dir = l->entry.kind == DIR_ENTRY_DIR || (l->entry.kind == DIR_ENTRY_UNKNOWN && is_real_dir(path));
    bool ok = dir ? dir_remove(path, true) : file_remove(path);
    mem_free(path);
    return ok;
}

static void listdir_free(Iterator *it)
{
    ListDir *l = (ListDir *)it;
    /* Null when dir_list_open gives up before or at opendir, as the record starts zeroed. */
    if (l->handle)
        closedir(l->handle);
    strbuf_destroy(&l->dir);
    strbuf_destroy(&l->name);
    strbuf_destroy(&l->ahead);
    mem_free(l);
}

static const IteratorOps listdir_ops = {
    .name = "ListDir",
    .has_next = listdir_has_next,
    .next = listdir_next,
    .remove = listdir_remove_op,
    .free = listdir_free,
};

Iterator *dir_list_open(const char *path)
{
    ListDir *l = mem_alloc_zeroed(sizeof(*l));
    if (!l)
        return NULL;
    iterator_init(&l->it, &listdir_ops);
    strbuf_init_empty(&l->dir);
    strbuf_init_empty(&l->name);
    strbuf_init_empty(&l->ahead);
    if (!strbuf_copy(&l->dir, dir_or_dot(path)) || !(l->handle = opendir(strbuf_text(&l->dir)))) {
        listdir_free(&l->it);
        return NULL;
    }
    l->entry.dir = strbuf_text(&l->dir);
    read_ahead(l);
    return &l->it;
}

bool listdir_remove(Iterator *it)
{
    /* The ops address identifies this kind of Iterator, so others are refused before
       iterator_remove is reached. */
    return it && it->ops == &listdir_ops && iterator_remove(it) == 1;
}
