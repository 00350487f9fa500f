/* Loading a profile whose one section holds many values, beside GLib's
 * GKeyFile loading the same values from an INI file of one group. Each
 * size is timed in turns, best of the rounds; "read all" also looks every
 * value up once by name after the load. The configuration tree (cfg::Configdb
 * over the same profile) stands beside them.
 *   configdb_bench [rounds]   (default 3) */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <glib.h>

#include "configdbapi.h"

/* The monotonic clock is used because a change of the system time during a run must not distort
   the differences. */
static double now_s(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Writes the same keys and values in both formats, replacing the files of the previous size. The
   section name and the KEY_%07ld pattern must match those used by the readers, or their counts of
   found values fall short. */
static void write_files(const char *profile, const char *ini, long keys)
{
    FILE *p = fopen(profile, "w");
    FILE *k = fopen(ini, "w");
    if (!p || !k) {
        perror("configdb_bench: cannot write its files");
        exit(1);
    }
    fputs("##config file, version 1\n"
          "## Format: reserved:reserved:key:value name:reserved:value data\n"
          "::section:::\n", p);
    fputs("[section]\n", k);
    for (long i = 0; i < keys; i++) {
        fprintf(p, "::section:KEY_%07ld::value %ld\n", i, i);
        fprintf(k, "KEY_%07ld=value %ld\n", i, i);
    }
    /* Buffered output may reach the disk only at fclose, so a full disk can show up here first;
       timing a truncated file would be meaningless. */
    if (fclose(p) != 0 || fclose(k) != 0) {
        perror("configdb_bench: cannot write its files");
        exit(1);
    }
}

/* Seconds for one loader. read_all is measured from the same start as load and so includes it. */
struct figures {
    double load, read_all;
};

/* Keeps the smaller time of each figure, with 0 meaning not measured yet: loads of 0.5, 0.4 and
   0.6 s leave 0.4. The two minima are taken separately and may come from different rounds. */
static void best(struct figures *b, double load, double read_all)
{
    if (b->load == 0 || load < b->load)
        b->load = load;
    if (b->read_all == 0 || read_all < b->read_all)
        b->read_all = read_all;
}

static void run_configdb(const char *profile, long keys, struct figures *b)
{
    double t0 = now_s();
    config_key *root = load_config(profile);
    double t1 = now_s();
    config_key *section = get_subkey(root, "section");
    char name[32];
    long found = 0;
    for (long i = 0; i < keys; i++) {
        snprintf(name, sizeof(name), "KEY_%07ld", i);
        /* Counting the hits puts each lookup's result to use and lets the check below reject a
           load that lost values. */
        found += get_value(section, name) != NULL;
    }
    double t2 = now_s();
    if (found != keys) {
        fprintf(stderr, "configdb_bench: configdb found %ld of %ld values\n", found, keys);
        exit(1);
    }
    /* Freed after the last clock reading, so teardown is not part of the figures. */
    delete_config(root);
    best(b, t1 - t0, t2 - t0);
}

/* bench/cfgtree_load.cpp */
int cfgtree_load(const char *factory, const char *user, long keys, double *load, double *read_all);

/* The timing is done inside cfgtree_load, which reports both figures through pointers and returns
   nonzero if a value was not found. */
static void run_tree(const char *profile, const char *none, long keys, struct figures *b)
{
    double load, read_all;
    /* The values in the factory profile, no user profile. */
    if (cfgtree_load(profile, none, keys, &load, &read_all) != 0) {
        fprintf(stderr, "configdb_bench: the configuration tree lost values\n");
        exit(1);
    }
    best(b, load, read_all);
}

static void run_keyfile(const char *ini, long keys, struct figures *b)
{
    double t0 = now_s();
    GKeyFile *file = g_key_file_new();
    if (!g_key_file_load_from_file(file, ini, G_KEY_FILE_NONE, NULL)) {
        fprintf(stderr, "configdb_bench: GKeyFile cannot load %s\n", ini);
        exit(1);
    }
    double t1 = now_s();
    char name[32];
    long found = 0;
    for (long i = 0; i < keys; i++) {
        snprintf(name, sizeof(name), "KEY_%07ld", i);
        /* GKeyFile returns a newly allocated copy that the caller must free, so its "read all"
           time includes an allocation and a release per value. */
        gchar *value = g_key_file_get_value(file, "section", name, NULL);
        found += value != NULL;
        g_free(value);
    }
    double t2 = now_s();
    if (found != keys) {
        fprintf(stderr, "configdb_bench: GKeyFile found %ld of %ld values\n", found, keys);
        exit(1);
    }
    g_key_file_free(file);
    best(b, t1 - t0, t2 - t0);
}

int main(int argc, char **argv)
{
    /* atoi gives 0 for text that is no number, which the next check raises to one round. */
    int rounds = argc > 1 ? atoi(argv[1]) : 3;
    if (rounds < 1)
        rounds = 1;
    /* An array rather than a pointer to a literal, because mkdtemp writes the generated name over
       the X characters. */
    char dir[] = "/tmp/configdb_bench.XXXXXX";
    if (!mkdtemp(dir)) {
        perror("configdb_bench: mkdtemp");
        return 1;
    }
    char profile[64], ini[64], none[64];
    snprintf(profile, sizeof(profile), "%s/default.cf", dir);
    snprintf(ini, sizeof(ini), "%s/keys.ini", dir);
    /* This path is never written by the benchmark; it stands for a user profile that does not
       exist, so the tree's values come from the factory profile. */
    snprintf(none, sizeof(none), "%s/absent.cf", dir);

    static const long sizes[] = { 1000, 10000, 100000, 1000000 };
    printf("%-9s  %-22s  %-22s  %-22s  %s\n", "values", "configdb load / read all",
           "tree load / read all", "GKeyFile load / read all", "configdb ns per value (load)");
    for (size_t s = 0; s < sizeof(sizes) / sizeof(sizes[0]); s++) {
        long keys = sizes[s];
        write_files(profile, ini, keys);
        struct figures ours = { 0, 0 }, tree = { 0, 0 }, peer = { 0, 0 };
        /* The loaders take turns within a round, so a slow spell of the machine is less likely to
           hit just one of them. */
        for (int r = 0; r < rounds; r++) {
            run_configdb(profile, keys, &ours);
            run_tree(profile, none, keys, &tree);
            run_keyfile(ini, keys, &peer);
        }
        /* The last column is configdb's best load time per value: 0.25 s for 1000000 values prints
           as 250 ns. */
        printf("%-9ld  %8.3f s / %8.3f s  %8.3f s / %8.3f s  %8.3f s / %8.3f s  %.0f\n", keys, ours.load,
               ours.read_all, tree.load, tree.read_all, peer.load, peer.read_all, ours.load / (double)keys * 1e9);
        fflush(stdout);
    }
    /* rmdir removes only an empty directory, so both files have to go first. */
    unlink(profile);
    unlink(ini);
    rmdir(dir);
    return 0;
}
