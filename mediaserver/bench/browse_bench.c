/* Benchmark of the archive's query path over one container of recordings:
 * the folder scan, Browse of the first and of a deep page, a sorted page,
 * and a Search over all of them, each as p50/p99 per request; the scan is
 * shown beside find(1) doing the same stat work over the same folder.
 * Not run by ctest.
 *
 *   mediaserver_browse_bench [files (default 9989, a channel's most)] [runs (default 200)]
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "UPnPArchive.h"
#include "UPnPBrowse.h"
#include "UPnPServer.h"
#include "UtilsLog.h"

#define PAGE 50

static double now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static int compare_doubles(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

static double percentile(double *samples, int n, double p)
{
    qsort(samples, (size_t)n, sizeof(*samples), compare_doubles);
    int i = (int)(p * (n - 1) + 0.5);
    return samples[i];
}

static void write_text(const char *path, const char *text)
{
    FILE *f = fopen(path, "w");
    if (!f) {
        perror(path);
        exit(1);
    }
    fputs(text, f);
    fclose(f);
}

/* One recording a minute, all in the past month and older: one container. */
static void make_folder(const char *folder, int files)
{
    char path[8192];
    mkdir(folder, 0755);
    snprintf(path, sizeof(path), "%s/.rec", folder);
    mkdir(path, 0755);
    for (int i = 0; i < files; i++) {
        long start = 1700000000L + 60L * i;
        char name[256];
        snprintf(name, sizeof(name), "VGA.%ld.p%d.ts", start, i);
        snprintf(path, sizeof(path), "%s/%s", folder, name);
        int fd = open(path, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) {
            perror(path);
            exit(1);
        }
        if (ftruncate(fd, 1000 + i) != 0)
            perror(path);
        close(fd);
        struct timespec times[2] = {{start + 50, 0}, {start + 50, 0}};
        utimensat(AT_FDCWD, path, times, 0);
        if (i % 100 == 0) {
            snprintf(path, sizeof(path), "%s/.meta.%s", folder, name);
            mkdir(path, 0755);
            snprintf(path, sizeof(path), "%s/.meta.%s/ATTR_NAME", folder, name);
            char title[64];
            snprintf(title, sizeof(title), "Lecture %d & notes", i);
            write_text(path, title);
        }
    }
}

typedef struct bench {
    upnp_server_t *server;
    int object_id, start, count, mode;
    const char *criteria, *sort;
    int examined; /* the candidates every request looks at */
    int returned, total;
} bench;

static char result[UPNP_RESULT_SIZE];

static void run_query(bench *b)
{
    upnp_server_t *s = b->server;
    int code = upnp_search(s->contentDirectories, s->contentDirectoryCount, b->object_id, b->start, b->count,
                           b->mode, b->criteria, "*", b->sort, result, sizeof(result), &b->returned, &b->total, NULL);
    if (code != 0) {
        fprintf(stderr, "query failed: %d\n", code);
        exit(1);
    }
}

static void measure(const char *label, bench *b, int runs)
{
    double *samples = malloc(sizeof(double) * (size_t)runs);
    for (int r = 0; r < runs; r++) {
        double t0 = now_ms();
        run_query(b);
        samples[r] = now_ms() - t0;
    }
    double p50 = percentile(samples, runs, 0.5), p99 = percentile(samples, runs, 0.99);
    printf("%-34s %9.3f %9.3f %7d %7d %12.0f\n", label, p50, p99, b->returned, b->total,
           b->examined / (p50 / 1e3));
    free(samples);
}

static double scan_ms(content_directory_t *archive)
{
    archive_cd_t *a = (archive_cd_t *)archive;
    archive->lock(archive);
    a->channels[0]->outdated = 1;
    double t0 = now_ms();
    archive->get_items(archive);
    double dt = now_ms() - t0;
    archive->unlock(archive);
    return dt;
}

static double find_ms(const char *folder)
{
    double t0 = now_ms();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execlp("find", "find", folder, "-maxdepth", "1", "-type", "f", "-name", "*.ts", "-printf", "%f %s %T@\n",
               (char *)NULL);
        _exit(127);
    }
    int status;
    waitpid(pid, &status, 0);
    return now_ms() - t0;
}

int main(int argc, char **argv)
{
    int files = argc > 1 ? atoi(argv[1]) : CD_CHANNEL_MAX_ITEMS;
    int runs = argc > 2 ? atoi(argv[2]) : 200;
    if (files < PAGE || runs < 1) {
        fprintf(stderr, "usage: %s [files >= %d] [runs]\n", argv[0], PAGE);
        return 2;
    }
    setenv("TZ", "UTC", 1);
    tzset();
    log_open("mediaserver-bench", 3, 1);

    char tmpl[] = "/tmp/mediaserver-bench-XXXXXX";
    char *tmp = mkdtemp(tmpl);
    char folder[4096], list[4096], line[8192];
    snprintf(folder, sizeof(folder), "%s/ch1", tmp);
    snprintf(list, sizeof(list), "%s/archive.list", tmp);
    printf("creating %d recordings in %s ...\n", files, folder);
    make_folder(folder, files);
    snprintf(line, sizeof(line), "Camera, %s, *.ts, http://[ip]/rec?ch=1&file=[fname]\n", folder);
    write_text(list, line);

    ServerConfig config = {0};
    config.titleArchiveToday = "Today";
    config.titleArchiveWeek = "This week";
    config.titleArchiveMonth = "This month";
    config.titleArchiveOlder = "Older";
    strcpy(config.actualIP, "192.0.2.7");
    UPnPConf conf = {0};
    conf.server = &config;
    upnp_server_t server;
    upnp_server_init(&server);
    server.conf = &conf;
    content_directory_t *archive = archive_cd_create(&server, "Archive", CD_ARCHIVE_BASE_ID, list);
    server.contentDirectories[server.contentDirectoryCount++] = archive;

    double cold = scan_ms(archive), warm = 0, peer = 0;
    for (int r = 0; r < 5; r++) {
        double s = scan_ms(archive), f = find_ms(folder);
        warm = r == 0 || s < warm ? s : warm;
        peer = r == 0 || f < peer ? f : peer;
    }
    printf("\nfolder scan of %d files (ms)     mediaserver %9.2f (first %9.2f)   find -printf %9.2f   ratio %.2f\n",
           files, warm, cold, peer, warm / peer);

    int older = CD_CHANNEL_ID_OFFSET + 1 + ARCHIVE_AGE_OLDER;
    printf("\n%-34s %9s %9s %7s %7s %12s\n", "request (ms per request)", "p50", "p99", "rtrnd", "matches",
           "items/s");
    bench first = {&server, older, 0, PAGE, UPNP_BROWSE_DIRECT_CHILDREN, NULL, "", files, 0, 0};
    measure("Browse first page of 50", &first, runs);
    bench deep = first;
    deep.start = files - PAGE;
    measure("Browse deep page of 50", &deep, runs);
    bench sorted = first;
    sorted.sort = "-dc:date,+dc:title";
    measure("Browse first page, -dc:date,+title", &sorted, runs);
    bench all = first;
    all.count = 0;
    measure("Browse all (one 32 KiB result)", &all, runs);
    bench search = {&server, 0, 0, PAGE, UPNP_SEARCH,
                    "upnp:class derivedfrom \"object.item\" and dc:title contains \"p\"", "", files, 0, 0};
    measure("Search all items, first 50", &search, runs);
    bench search_titles = search;
    search_titles.criteria = "dc:title contains \"^Lecture\"";
    search_titles.sort = "+dc:title";
    measure("Search titles, sorted", &search_titles, runs);
    printf("\n(items/s: candidates examined per second at p50; the peer for Browse over the network,\n"
           " minidlna on the same tree, is measured with the device stack)\n");

    for (int i = 0; i < server.contentDirectoryCount; i++)
        content_directory_destroy(server.contentDirectories[i]);
    pthread_mutex_destroy(&server.mutex);
    snprintf(line, sizeof(line), "rm -rf '%s'", tmp);
    if (system(line) != 0)
        fprintf(stderr, "could not remove %s\n", tmp);
    return 0;
}
