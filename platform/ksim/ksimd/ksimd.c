/* The daemon's life: load the modules, plug the cards, make the namespace
 * and serve it, run the command in it, and end after the command, tearing
 * the cards and modules down and saying what the driver left behind. */
#define _GNU_SOURCE
#include "ksimd.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cards.h"

#define MAX_CARDS 32

/* The model is the pointer that the card's plug() gave. unplug_all() hands the same pointer back
   to unplug(), so an entry is kept until its card is unplugged. */
struct plugged {
    const struct merlin_sim_card *card;
    void *model;
};

static struct plugged plugged[MAX_CARDS];
static int plugged_count;

void ksimd_log(const char *fmt, ...)
{
    char buf[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    fprintf(stderr, "ksimd: %s\n", buf);
}

const struct merlin_sim_card *ksimd_plugged_card(const char *name, void **model)
{
    /* Entries stand in the order the cards were plugged, so with two cards of one name the earlier
       one is found. The caller's model pointer is left untouched when nothing matches. */
    for (int i = 0; i < plugged_count; i++)
        if (!strcmp(plugged[i].card->name, name)) {
            *model = plugged[i].model;
            return plugged[i].card;
        }
    return NULL;
}

static void usage(FILE *f, const char *prog)
{
    fprintf(f,
            "usage: %s [--card NAME]... [--control SOCKET] [--] COMMAND [ARG]...\n"
            "       %s --list\n"
            "Runs COMMAND in a mount namespace of its own where the simulated cards' device nodes\n"
            "(/dev/kestrelN, /dev/morvaneboardN, ...) and /sys/class/merlin are present, and ends\n"
            "after it with its exit status. Needs root.\n"
            "--control (a testing aid) makes a Unix socket at SOCKET, a path that must not exist,\n"
            "taking one command a line to change a card's model (\"unplug hdmi hdmi-a\",\n"
            "\"plug hdmi hdmi-a 1280x720p50\"), each answered \"ok\" or \"error: ...\".\n",
            prog, prog);
}

static void list_cards(void)
{
    int width = 0;

    /* The table ends at the entry whose name is NULL. A first pass finds the longest name so that
       the second can line up the descriptions. */
    for (const struct merlin_sim_card *c = merlin_sim_cards; c->name; c++)
        if ((int)strlen(c->name) > width)
            width = (int)strlen(c->name);
    for (const struct merlin_sim_card *c = merlin_sim_cards; c->name; c++) {
        printf("%-*s %s\n", width, c->name, c->description);
        /* An input without an id ends the list early. A card that fills all MERLIN_SIM_MAX_INPUTS
           places needs no such end mark. */
        for (int i = 0; i < MERLIN_SIM_MAX_INPUTS && c->inputs[i].id; i++)
            printf("%-*s   local:%-20s %s\n", width, "", c->inputs[i].id, c->inputs[i].shows);
    }
    printf("(each card's inputs as its first nodes, kestrel8 on; a further card's serials count up by one;\n"
           " bare \"local:\" opens the highest-numbered node, the last input of the last card)\n");
}

/* Compares ksim's counts with those taken before the first module was loaded. It has to run after
   the cards are unplugged and the modules unloaded, or things still rightly in use would be
   reported as left behind. */
static void report_ksim(const struct ksim_counts *before)
{
    char buf[4096];
    struct ksim_counts after;

    for (int i = 0; ksim_report_get(i, buf, sizeof buf) == 0; i++)
        ksimd_log("ksim reported: %s", buf);
    ksim_counts_get(&after);
    if (ksim_counts_diff(before, &after, buf, sizeof buf))
        ksimd_log("left behind by the driver: %s", buf);
    if (ksim_leaks_describe(buf, sizeof buf))
        ksimd_log("kernel memory still allocated:\n%s", buf);
}

static void unplug_all(void)
{
    /* Last plugged goes first. The count drops before unplug() runs, so ksimd_plugged_card() no
       longer finds a card that is being taken away. */
    while (plugged_count > 0) {
        struct plugged *p = &plugged[--plugged_count];
        p->card->unplug(p->model);
    }
}

static void unload_all(const char *const *modules, int loaded)
{
    /* Goes backwards from the last module that loaded: with loaded at 2 it unloads modules[1],
       then modules[0]. A failure is logged and the rest are still tried. */
    while (loaded > 0) {
        int rc = ksim_module_unload(modules[--loaded]);
        if (rc)
            ksimd_log("cannot unload %s: %s", modules[loaded], strerror(-rc));
    }
}

/* Sends sig to every child of the daemon (the command's orphans come to it
 * as their subreaper) and gives how many there were. */
static int signal_children(int sig)
{
    pid_t self = getpid();
    int n = 0;
    DIR *d = opendir("/proc");
    struct dirent *e;

    if (!d)
        return 0;
    while ((e = readdir(d)) != NULL) {
        char path[64], text[512];
        const char *end;
        long ppid;
        FILE *f;
        char *pend;
        long pid = strtol(e->d_name, &pend, 10);

        /* Skips entries of /proc that are not wholly a number, such as "self", where strtol()
           stops at the first letter. */
        if (pid <= 0 || *pend || pid == self)
            continue;
        snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        f = fopen(path, "r");
        /* A process can end between the listing and the open, so a missing stat file is no error. */
        if (!f)
            continue;
        size_t len = fread(text, 1, sizeof text - 1, f);
        fclose(f);
        text[len] = 0;
        /* "pid (name) state ppid": the name may hold spaces and brackets. */
        end = strrchr(text, ')');
        /* Searching from the last bracket keeps odd names from shifting the fields: in "42 (a) b)
           S 7" the text after it is " S 7", so the state is skipped and ppid is 7. */
        if (!end || sscanf(end + 1, " %*c %ld", &ppid) != 1 || ppid != self)
            continue;
        kill((pid_t)pid, sig);
        n++;
    }
    closedir(d);
    return n;
}

static double seconds_now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Processes the command started in the background would go on using nodes
 * that vanish with the daemon: they get SIGTERM, and SIGKILL after 3 s. */
static void end_leftovers(void)
{
    double start = seconds_now();
    int sig = SIGTERM, told = 0;

    for (;;) {
        /* Reaps first, because a child that has ended but was not waited for still has its /proc
           entry and would be counted as running. */
        while (waitpid(-1, NULL, WNOHANG) > 0)
            ;
        /* The scan and the signal are repeated on each round, so processes forked or orphaned
           since the last one are caught too. */
        int n = signal_children(sig);
        if (n == 0)
            return;
        if (!told) {
            ksimd_log("stopping %d process%s the command left running", n, n == 1 ? "" : "es");
            told = 1;
        }
        double waited = seconds_now() - start;
        /* The new signal goes out on the next round, about 50 ms later. SIGKILL then has until 6 s
           from the start, after which the daemon gives up waiting and goes on with its teardown. */
        if (waited > 3.0)
            sig = SIGKILL;
        if (waited > 6.0) {
            ksimd_log("%d process%s did not end", n, n == 1 ? "" : "es");
            return;
        }
        struct timespec pause = { 0, 50 * 1000 * 1000 };
        nanosleep(&pause, NULL);
    }
}

/* Runs the command and waits for it. Signals sent to the daemon go on to
 * the command; those of the terminal reach it by its process group. */
static int run_command(char **cmd, const sigset_t *blocked, const sigset_t *original)
{
    char fail[512];
    pid_t daemon = getpid();
    /* Set before the fork, so that whatever the command orphans becomes a child of this process.
       signal_children() finds those processes by their parent's pid. */
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    pid_t pid = fork();
    int status;

    if (pid < 0) {
        ksimd_log("cannot start %s: %s", cmd[0], strerror(errno));
        return 127;
    }
    if (pid == 0) {
        /* The command does not outlive the files it was given. */
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        /* If the daemon died before the prctl() above, the death signal would never come. The
           parent's pid has then changed from the one noted before the fork, and the child ends
           itself. */
        if (getppid() != daemon)
            _exit(127);
        /* An ignored signal stays ignored across exec, and so does the signal mask. Without these
           resets the command would start with the daemon's ignored SIGPIPE and its blocked
           signals. */
        signal(SIGPIPE, SIG_DFL);
        signal(SIGUSR2, SIG_DFL);
        sigprocmask(SIG_SETMASK, original, NULL);
        execvp(cmd[0], cmd);
        /* Saved at once, since later library calls may change errno. It also picks the exit status
           as shells do: 127 for a command not found, 126 for one that cannot be run. */
        int e = errno;
        int n = snprintf(fail, sizeof fail, "ksimd: cannot run %s: %s\n", cmd[0], strerror(e));
        if (n > 0 && write(2, fail, (size_t)n) < 0)
            _exit(127);
        _exit(e == ENOENT ? 127 : 126);
    }
    for (;;) {
        siginfo_t si;
        /* The signals in this set are blocked, so one that comes before the wait stays pending and
           is taken here. A command that ends at once is therefore not missed. */
        int sig = sigwaitinfo(blocked, &si);
        if (sig == SIGCHLD) {
            /* SIGCHLD may also tell of an adopted orphan or of a stopped command, and several can
               merge into one. So the command is asked about by its pid without blocking, and the
               loop goes on unless it has really ended. */
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid && (WIFEXITED(status) || WIFSIGNALED(status)))
                break;
        } else if (sig > 0 && si.si_code != SI_KERNEL) {
            /* Ctrl-C at the terminal carries SI_KERNEL and is not passed on, or the command would
               get it twice. A SIGTERM sent with kill carries another code and is forwarded. */
            kill(pid, sig);
        }
    }
    /* The command's status has been collected by now, so the waitpid(-1) in there cannot swallow
       it. The nodes are still served while the leftover processes end. */
    end_leftovers();
    /* Follows the shell's convention: a command killed by SIGTERM, number 15, gives 143. */
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

int ksimd_main(int argc, char **argv, const char *const *modules)
{
    static const int forwarded[] = { SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1 };
    const struct merlin_sim_card *wanted[MAX_CARDS];
    int nwanted = 0, loaded = 0, status = 1, served = 0;
    const char *control = NULL;
    struct ksim_counts before;
    sigset_t blocked, original;
    int i;

    /* Leaves i at the first word of the command. For "--card x -- ls -l", i stops at 4, and argv +
       4 is "ls", "-l", NULL. An option without its value as the last word falls through to the
       unknown option branch. */
    for (i = 1; i < argc; i++) {
        const char *name = NULL;
        if (!strcmp(argv[i], "--")) {
            i++;
            break;
        } else if (!strcmp(argv[i], "--list")) {
            list_cards();
            return 0;
        } else if (!strcmp(argv[i], "-h") || !strcmp(argv[i], "--help")) {
            usage(stdout, argv[0]);
            return 0;
        } else if (!strcmp(argv[i], "--card") && i + 1 < argc) {
            name = argv[++i];
        } else if (!strncmp(argv[i], "--card=", 7)) {
            name = argv[i] + 7;
        } else if (!strcmp(argv[i], "--control") && i + 1 < argc) {
            control = argv[++i];
            continue;
        } else if (!strncmp(argv[i], "--control=", 10)) {
            control = argv[i] + 10;
            continue;
        } else if (argv[i][0] == '-') {
            ksimd_log("unknown option %s", argv[i]);
            usage(stderr, argv[0]);
            return 2;
        } else {
            break;
        }
        const struct merlin_sim_card *c = merlin_sim_card_find(name);
        if (!c) {
            ksimd_log("no card is named \"%s\" (--list names them)", name);
            return 2;
        }
        if (nwanted == MAX_CARDS) {
            ksimd_log("at most %d cards", MAX_CARDS);
            return 2;
        }
        /* The same card may be asked for more than once. Each mention takes its own place here and
           gets a model of its own. */
        wanted[nwanted++] = c;
    }
    if (i >= argc) {
        usage(stderr, argv[0]);
        return 2;
    }
    if (geteuid() != 0) {
        ksimd_log("needs root: it mounts its files in a mount namespace of its own");
        return 1;
    }

    /* Before any thread starts, so that only this one takes them. */
    sigemptyset(&blocked);
    for (size_t k = 0; k < sizeof forwarded / sizeof forwarded[0]; k++)
        sigaddset(&blocked, forwarded[k]);
    sigaddset(&blocked, SIGUSR2);
    sigprocmask(SIG_BLOCK, &blocked, &original);
    /* SIGUSR2 stays blocked in the process but leaves the set, so run_command() neither waits for
       it nor forwards it. */
    sigdelset(&blocked, SIGUSR2);
    /* Writing to a pipe or socket whose reader has gone then fails with EPIPE instead of killing
       the daemon. */
    signal(SIGPIPE, SIG_IGN);

    ksim_counts_get(&before);
    /* loaded goes up after a successful load, so on a failure the teardown unloads just the
       modules before the failing one. */
    for (; modules[loaded]; loaded++) {
        int rc = ksim_module_load(modules[loaded], "");
        if (rc) {
            ksimd_log("cannot load %s: %s", modules[loaded], strerror(-rc));
            goto out;
        }
    }
    for (int k = 0; k < nwanted; k++) {
        void *model = wanted[k]->plug((unsigned)k);
        if (!model) {
            ksimd_log("cannot plug the card %s", wanted[k]->name);
            goto out;
        }
        plugged[plugged_count].card = wanted[k];
        plugged[plugged_count++].model = model;
    }
    ksim_events_settle();

    /* The order matters. The namespace must be private before anything is mounted, callers_init()
       must see the new namespace, and ns_mask() lists nodes and classes once, so modules and cards
       have to be in place already. */
    if (ns_enter() || ns_mask() || callers_init())
        goto out;
    workers_start();
    /* Set before fs_start(), because the workers already run and must be stopped even if the mount
       fails. */
    served = 1;
    if (fs_start(KSIMD_STAGE) != 0) {
        ksimd_log("cannot mount its files on %s (is /dev/fuse there?)", KSIMD_STAGE);
        goto out;
    }
    if (ns_add_files(KSIMD_STAGE) != 0)
        goto out;
    if (control && control_start(control) != 0)
        goto out;
    status = run_command(argv + i, &blocked, &original);

out:
    /* Every failure after the first module load comes through here. The control socket ends first
       because its commands change card models, which unplug_all() takes away. */
    control_stop();
    ns_free();
    fs_stop();
    if (served && workers_stop(5000) != 0) {
        /* A driver call that does not end: the module stays in use. */
        fs_destroy();
        return status;
    }
    /* Undoes the setup from the top down: open files are released while their driver is still
       loaded, then cards go, then modules, and the counts are compared last. */
    fs_close_all();
    unplug_all();
    unload_all(modules, loaded);
    report_ksim(&before);
    fs_destroy();
    return status;
}
