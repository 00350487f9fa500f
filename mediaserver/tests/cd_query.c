/* Test tool: the media server's content directories built from real files,
 * queried through upnp_search, with commands read from standard input:
 *
 *   cd_query -device F -server F [-livestream F] [-archive F]
 *            [-archive_directory D] [-ip ADDRESS] [-v LEVEL]
 *
 * One command per line, fields separated by tabs:
 *   browse  ID FLAG START COUNT FILTER SORT
 *   search  ID CRITERIA START COUNT FILTER SORT
 *   updates
 * A query answers "result CODE RETURNED TOTAL UPDATEID LENGTH" and then
 * LENGTH bytes of DIDL-Lite and a line end; "updates" answers
 * "updates SYSTEMUPDATEID CONTAINERUPDATEIDS" (the last evented text, "-"
 * when empty), then one "state TYPE UPDATEID ID:COUNT,..." line per
 * directory and "end". Log lines go to standard error. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "UPnPBrowse.h"
#include "UPnPConfig.h"
#include "UPnPServer.h"
#include "UtilsLog.h"

static FILE *out;

static int split_tabs(char *line, char **fields, int max)
{
    int n = 0;
    char *p = line;
    while (n < max) {
        fields[n++] = p;
        char *tab = strchr(p, '\t');
        if (!tab)
            break;
        *tab = '\0';
        p = tab + 1;
    }
    return n;
}

static void query(upnp_server_t *server, char **f, int search)
{
    static char result[UPNP_RESULT_SIZE];
    result[0] = '\0';
    int returned = 0, total = 0;
    unsigned int update_id = (unsigned int)upnp_server_get_system_update_id(server);
    int mode = search ? UPNP_SEARCH
                      : strcasecmp(f[2], "BrowseMetadata") == 0 ? UPNP_BROWSE_METADATA : UPNP_BROWSE_DIRECT_CHILDREN;
    int code = upnp_search(server->contentDirectories, server->contentDirectoryCount, atoi(f[1]), atoi(f[3]),
                           atoi(f[4]), mode, search ? f[2] : NULL, f[5], f[6], result, sizeof(result), &returned,
                           &total, &update_id);
    fprintf(out, "result %d %d %d %u %zu\n", code, returned, total, update_id, strlen(result));
    fwrite(result, 1, strlen(result), out);
    fputc('\n', out);
}

static void updates(upnp_server_t *server)
{
    char ids[UPNP_CONTAINER_UPDATE_IDS_SIZE];
    upnp_server_get_container_update_ids(server, ids, sizeof(ids));
    fprintf(out, "updates %d %s\n", upnp_server_get_system_update_id(server), ids[0] ? ids : "-");
    for (int i = 0; i < server->contentDirectoryCount; i++) {
        content_directory_t *cd = server->contentDirectories[i];
        cd->lock(cd);
        const cd_update_state_t *state = cd->get_update_state(cd);
        fprintf(out, "state %d %d ", cd->type, state->update_id);
        for (int c = 0; c < state->count; c++)
            fprintf(out, "%s%d:%u", c ? "," : "", state->containers[c].id, state->containers[c].update_id);
        fprintf(out, "%s\n", state->count ? "" : "-");
        cd->unlock(cd);
    }
    fprintf(out, "end\n");
}

int main(int argc, char **argv)
{
    const char *device = NULL, *server_conf = NULL, *livestream = NULL, *archive = NULL, *ip = "";
    const char *archive_directory = "";
    int level = 6;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "-device") == 0)
            device = argv[i + 1];
        else if (strcmp(argv[i], "-server") == 0)
            server_conf = argv[i + 1];
        else if (strcmp(argv[i], "-livestream") == 0)
            livestream = argv[i + 1];
        else if (strcmp(argv[i], "-archive") == 0)
            archive = argv[i + 1];
        else if (strcmp(argv[i], "-archive_directory") == 0)
            archive_directory = argv[i + 1];
        else if (strcmp(argv[i], "-ip") == 0)
            ip = argv[i + 1];
        else if (strcmp(argv[i], "-v") == 0)
            level = atoi(argv[i + 1]);
    }
    if (!device || !server_conf) {
        fprintf(stderr, "usage: %s -device F -server F [-livestream F] [-archive F] ...\n", argv[0]);
        return 2;
    }
    /* Answers on the real standard output; the log goes to standard error. */
    out = fdopen(dup(STDOUT_FILENO), "w");
    dup2(STDERR_FILENO, STDOUT_FILENO);
    log_open("cd_query", level, 1);

    UPnPConf *conf = loadConfig(device, server_conf, livestream, archive);
    if (!conf)
        return 1;
    snprintf(conf->server->actualIP, sizeof(conf->server->actualIP), "%s", ip);
    upnp_server_t server;
    upnp_server_init(&server);
    server.archiveDirectory = strdup(archive_directory);
    if (upnp_server_create_directories(&server, conf) < 0)
        return 1;
    fprintf(out, "ready\n");
    fflush(out);

    char *line = NULL;
    size_t capacity = 0;
    ssize_t len;
    while ((len = getline(&line, &capacity, stdin)) > 0) {
        if (line[len - 1] == '\n')
            line[--len] = '\0';
        char *f[7] = {0};
        int n = split_tabs(line, f, 7);
        if ((strcmp(f[0], "browse") == 0 || strcmp(f[0], "search") == 0) && n == 7)
            query(&server, f, f[0][0] == 's');
        else if (strcmp(f[0], "updates") == 0)
            updates(&server);
        else if (strcmp(f[0], "quit") == 0)
            break;
        else
            fprintf(out, "error bad command\n");
        fflush(out);
    }
    free(line);
    upnp_server_destroy(&server);
    free(server.archiveDirectory);
    releaseConfig(conf);
    log_close();
    fclose(out);
    return 0;
}
