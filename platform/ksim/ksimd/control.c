/* The control socket, a test aid: one command a line changes a plugged
 * card's model while the command runs ("unplug hdmi hdmi-a"), each answered
 * "ok" or "error: ...". The socket is the daemon's own: made by it (refusing
 * a path that exists), reachable by its owner only, removed at the end. */
#define _GNU_SOURCE
#include "ksimd.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "cards.h"

#define LINE_MAX_BYTES 256
#define MAX_WORDS 8

struct command {
    const struct merlin_sim_card *card;
    void *model;
    int argc;
    char **argv;
    char why[200];
    int rc;
    int done;
};

static struct {
    int listener;
    int stop[2]; /* a byte on stop[1] ends the thread */
    pthread_t thread;
    int running;
    char path[sizeof(((struct sockaddr_un *)0)->sun_path)];
    dev_t dev;
    ino_t ino;
    struct ksim_event *event;
    struct command *pending;
    pthread_mutex_t lock;
    pthread_cond_t done;
} ctl = { .listener = -1, .stop = { -1, -1 }, .lock = PTHREAD_MUTEX_INITIALIZER, .done = PTHREAD_COND_INITIALIZER };

/* On ksim's event thread: the model's own events run there one at a time,
 * so the change lands between two of them. */
static void run_event(void *unused)
{
    (void)unused;
    pthread_mutex_lock(&ctl.lock);
    struct command *c = ctl.pending;
    pthread_mutex_unlock(&ctl.lock);
    if (!c)
        return;
    c->rc = c->card->control(c->model, c->argc, c->argv, c->why, sizeof c->why);
    pthread_mutex_lock(&ctl.lock);
    c->done = 1;
    ctl.pending = NULL;
    pthread_cond_broadcast(&ctl.done);
    pthread_mutex_unlock(&ctl.lock);
}

/* "VERB CARD ARG...": the card's control call gets VERB ARG... */
static void execute(char *line, char *reply, size_t size)
{
    char *words[MAX_WORDS + 1];
    int n = 0;
    char *save = NULL;

    for (char *w = strtok_r(line, " \t", &save); w; w = strtok_r(NULL, " \t", &save)) {
        if (n == MAX_WORDS) {
            snprintf(reply, size, "error: too many words");
            return;
        }
        words[n++] = w;
    }
    if (n < 2) {
        snprintf(reply, size, "error: a command is VERB CARD [ARG]...");
        return;
    }
    struct command c = { 0 };
    c.card = ksimd_plugged_card(words[1], &c.model);
    if (!c.card) {
        snprintf(reply, size, "error: no card %s is plugged", words[1]);
        return;
    }
    if (!c.card->control) {
        snprintf(reply, size, "error: the card %s takes no commands", words[1]);
        return;
    }
    words[1] = words[0];
    c.argv = words + 1;
    c.argc = n - 1;
    c.argv[c.argc] = NULL;

    pthread_mutex_lock(&ctl.lock);
    ctl.pending = &c;
    pthread_mutex_unlock(&ctl.lock);
    ksim_event_schedule_in(ctl.event, 0);
    pthread_mutex_lock(&ctl.lock);
    while (!c.done)
        pthread_cond_wait(&ctl.done, &ctl.lock);
    pthread_mutex_unlock(&ctl.lock);
    if (c.rc == 0)
        snprintf(reply, size, "ok");
    else
        snprintf(reply, size, "error: %s", c.why[0] ? c.why : "refused");
}

static int write_all(int fd, const char *p, size_t n)
{
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

/* Serves one connection until its peer closes it or the daemon stops. */
static void serve(int fd)
{
    char buf[LINE_MAX_BYTES + 1];
    size_t have = 0;

    for (;;) {
        struct pollfd p[2] = { { fd, POLLIN, 0 }, { ctl.stop[0], POLLIN, 0 } };
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (p[1].revents)
            return;
        ssize_t r = read(fd, buf + have, sizeof buf - 1 - have);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return;
        have += (size_t)r;
        char *nl;
        while ((nl = memchr(buf, '\n', have)) != NULL) {
            char reply[300];
            size_t used = (size_t)(nl - buf) + 1;
            *nl = 0;
            if (nl > buf && nl[-1] == '\r')
                nl[-1] = 0;
            char line[LINE_MAX_BYTES + 1];
            memcpy(line, buf, used);
            execute(line, reply, sizeof reply - 1);
            ksimd_log("control: %s: %s", buf, reply);
            strcat(reply, "\n");
            if (write_all(fd, reply, strlen(reply)))
                return;
            memmove(buf, buf + used, have - used);
            have -= used;
        }
        if (have == sizeof buf - 1) {
            const char *too_long = "error: line too long\n";
            write_all(fd, too_long, strlen(too_long));
            return;
        }
    }
}

static void *control_thread(void *unused)
{
    (void)unused;
    for (;;) {
        struct pollfd p[2] = { { ctl.listener, POLLIN, 0 }, { ctl.stop[0], POLLIN, 0 } };
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return NULL;
        }
        if (p[1].revents)
            return NULL;
        int fd = accept4(ctl.listener, NULL, NULL, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        struct ucred who;
        socklen_t len = sizeof who;
        /* The socket's mode keeps others out; a peer of another user that
         * got in anyway (a root-owned daemon's socket) is refused as well. */
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &who, &len) == 0 && who.uid == geteuid())
            serve(fd);
        close(fd);
    }
}

int control_start(const char *path)
{
    struct sockaddr_un addr = { .sun_family = AF_UNIX };
    struct stat st;

    if (strlen(path) >= sizeof addr.sun_path) {
        ksimd_log("control: the path %s is too long", path);
        return -1;
    }
    strcpy(addr.sun_path, path);
    ctl.listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ctl.listener < 0) {
        ksimd_log("control: socket: %s", strerror(errno));
        return -1;
    }
    /* bind makes the file and fails on one that exists: no other file is
     * taken over. The mask makes it the daemon's user's alone. */
    mode_t mask = umask(0177);
    int rc = bind(ctl.listener, (struct sockaddr *)&addr, sizeof addr);
    umask(mask);
    if (rc != 0) {
        ksimd_log("control: cannot make %s: %s", path, strerror(errno));
        goto fail;
    }
    strcpy(ctl.path, path);
    if (stat(path, &st) == 0) {
        ctl.dev = st.st_dev;
        ctl.ino = st.st_ino;
    }
    if (listen(ctl.listener, 4) != 0 || pipe2(ctl.stop, O_CLOEXEC) != 0) {
        ksimd_log("control: %s: %s", path, strerror(errno));
        goto fail;
    }
    ctl.event = ksim_event_new(run_event, NULL);
    if (pthread_create(&ctl.thread, NULL, control_thread, NULL) != 0) {
        ksimd_log("control: cannot start its thread");
        goto fail;
    }
    ctl.running = 1;
    return 0;

fail:
    control_stop();
    return -1;
}

void control_stop(void)
{
    struct stat st;

    if (ctl.running) {
        char b = 1;
        if (write(ctl.stop[1], &b, 1) != 1)
            ksimd_log("control: cannot stop its thread");
        pthread_join(ctl.thread, NULL);
        ctl.running = 0;
    }
    if (ctl.event) {
        ksim_event_free(ctl.event);
        ctl.event = NULL;
    }
    for (int i = 0; i < 2; i++) {
        if (ctl.stop[i] >= 0)
            close(ctl.stop[i]);
        ctl.stop[i] = -1;
    }
    if (ctl.listener >= 0)
        close(ctl.listener);
    ctl.listener = -1;
    /* Only the socket it made, not what may have replaced it. */
    if (ctl.path[0] && lstat(ctl.path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == ctl.dev &&
        st.st_ino == ctl.ino)
        unlink(ctl.path);
    ctl.path[0] = 0;
}
