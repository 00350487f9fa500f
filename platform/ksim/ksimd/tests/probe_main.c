/* ksimd for its tests: the capture-card module and the probe device. */
#define _GNU_SOURCE
#include "ksimd.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* The name of a client thread whose opens are killed where a kill is worst
 * for the daemon: its worker has taken the request and not yet looked
 * whether it was interrupted. */
#define KILLED_OPENER "killed-opener"

static int thread_named(int tid, const char *name)
{
    char path[64], comm[32] = "";
    snprintf(path, sizeof path, "/proc/%d/comm", tid);
    FILE *f = fopen(path, "re");
    if (!f)
        return 0;
    if (!fgets(comm, sizeof comm, f))
        comm[0] = 0;
    fclose(f);
    comm[strcspn(comm, "\n")] = 0;
    return !strcmp(comm, name);
}

/* Kills the opener's process and goes on once the kernel's interrupt for
 * the open has come (10 s at most). */
static void kill_opener(const struct job *j)
{
    if (!j->devt || !thread_named(j->caller.id.tid, KILLED_OPENER))
        return;
    kill(j->caller.id.pid, SIGKILL);
    for (int i = 0; i < 10000 && !job_interrupted(j); i++)
        usleep(1000);
}

int main(int argc, char **argv)
{
    static const char *const modules[] = { "merlin", "ksimdprobe", NULL };
    job_taken_hook = kill_opener;
    return ksimd_main(argc, argv, modules);
}
