/* The network backend's lost connections and logins: the lost handler, the
 * reconnection thread that restores the connection with its login, audio
 * format and stream, and the login worker behind capkit_net_auth. */
#include <string.h>

#include "clib/md5.h"
#include "clib/mem.h"
#include "net_backend_priv.h"

/* Keeps a network grabber usable when its connection drops, and handles logging in. The lost
   handler runs on a connection's reader thread, marks the handle lost and wakes one background
   thread per handle. That thread connects anew, logs in with the kept digest, swaps the connection
   in and restores mode, audio format, stream and region. The login worker fills in the user name
   and digest that this thread later reuses. Shared state is guarded by the handle's lock, while
   the request lock keeps the connection from being swapped under a running request. */
static void lock(CapkitNetGrabber *n)
{
    capkit_grabber_lock(&n->common);
}

static void unlock(CapkitNetGrabber *n)
{
    capkit_grabber_unlock(&n->common);
}

/* Writes through a volatile pointer, so the compiler cannot drop the stores to a buffer that is
   not read again. */
static void wipe(void *p, size_t n)
{
    volatile uint8_t *v = p;
    while (n--)
        *v++ = 0;
}

int net_login_with_digest(KSNClient *c, const char *user_name, const uint8_t digest[16])
{
    /* The last field tells a digest from a plain password: true here, false in the login loop of
       capkit_net_backend_auth. */
    KsnCredentials credentials = {user_name, digest, true};
    return ksn_client_authorise(c, &credentials, CAPKIT_NET_LOGIN_TIMEOUT_MS);
}

/* ---- Reconnection --------------------------------------------------------- */

/* Under the request lock, not under the lock: the grabber of a new
 * connection gets back what the old one had. */
static void restore(CapkitNetGrabber *n, KSNClient *fresh)
{
    /* Without the lock: the reply comes through a reader that may need it. */
    CapkitMode mode;
    uint8_t state = 1;
    if (ksn_client_get_video_mode(fresh, &mode, &state) == 1) {
        lock(n);
        n->mode = mode;
        n->stream_state = state;
        unlock(n);
    }
    lock(n);
    bool audio = (n->flags & NET_AUDIO_KNOWN) != 0;
    CapkitAudioFormat format = n->audio_format;
    if (audio) {
        /* The format is forgotten before it is asked for again, so the handle does not go on
           claiming one that the new connection has not agreed to. */
        n->flags &= ~NET_AUDIO_KNOWN;
        if (n->audio.stopped)
            n->audio.stopped(n->audio_user);
        n->audio_format.kind = -1;
    }
    unlock(n);
    if (audio)
        capkit_net_set_audio_format(&n->common, &format);

    lock(n);
    /* Both are needed: net_flush_frames sets the mode flag without any stream running, and then
       there is no format to restart. */
    bool stream = (n->flags & NET_STREAM_MODE) && n->stream_format;
    uint32_t stream_format = n->stream_format;
    CapkitRect region = n->region;
    unlock(n);
    if (!stream)
        return;
    bool started = net_start_stream(n, fresh, stream_format);
    static const CapkitRect whole;
    /* The new connection knows nothing of the old one's region. */
    if (started && memcmp(&region, &whole, sizeof(region)) != 0)
        ksn_client_set_region(fresh, &region);
    lock(n);
    if (!started) {
        /* Without the flag, net_grab_frame goes straight to single grabs instead of trying the
           stream first. */
        n->flags &= ~NET_STREAM_MODE;
        n->stream_format = 0;
    }
    unlock(n);
}

/* The pause after a failed attempt; false when the thread must end. */
static bool pause_after_failure(NetReconnector *r)
{
    CapkitNetGrabber *n = r->owner;
    lock(n);
    /* Marked lost again because the loop cleared it before the attempt; otherwise the next pass
       would wait for a new loss instead of retrying. */
    n->lost = 1;
    bool stop = r->stop != 0;
    if (!stop)
        event_reset(&r->event);
    unlock(n);
    /* A stop sets the event and cuts the pause short. The result is still true then, and the check
       at the top of the loop ends the thread. */
    if (!stop)
        event_timed_wait(&r->event, CAPKIT_NET_RECONNECT_PAUSE_MS);
    return !stop;
}

/* The request lock is held at the top of every pass and at every break, which is why a single
   unlock follows the loop. Each path that releases it takes it again before continuing or leaving. */
static void *reconnect_main(void *arg)
{
    NetReconnector *r = arg;
    CapkitNetGrabber *n = r->owner;
    critsect_lock(&n->request_lock);
    for (;;) {
        lock(n);
        bool stop = r->stop != 0, lost = n->lost != 0;
        if (!stop && !lost)
            event_reset(&r->event); /* set again, under the lock, by the next loss */
        if (lost)
            n->lost = 0;
        char user[CAPKIT_NET_USER_NAME_SIZE];
        uint8_t digest[16];
        bool logged_in = (n->flags & NET_LOGGED_IN) != 0;
        memcpy(user, n->user_name, sizeof(user));
        memcpy(digest, n->password_digest, sizeof(digest));
        unlock(n);
        if (stop)
            break;
        /* Waiting and connecting can take long, so other threads' requests are let through
           meanwhile. */
        critsect_unlock(&n->request_lock);
        if (!lost) {
            event_wait(&r->event);
            critsect_lock(&n->request_lock);
            continue;
        }
        KSNClient *fresh = ksn_client_connect((const struct sockaddr *)n->address, n->address_length, false,
                                              &net_handlers, n, CAPKIT_NET_CONNECT_TIMEOUT_MS);
        if (fresh && logged_in)
            net_login_with_digest(fresh, user, digest); /* a refusal shows in the requests that follow */
        wipe(digest, sizeof(digest));
        if (!fresh) {
            bool go_on = pause_after_failure(r);
            critsect_lock(&n->request_lock);
            if (!go_on)
                break;
            continue;
        }
        critsect_lock(&n->request_lock);
        lock(n);
        /* If the new connection died before the swap, net_on_lost ignored it because it was not
           yet n->connection, so it has to be noticed here. */
        if (r->stop || ksn_client_is_closed(fresh)) {
            unlock(n);
            ksn_client_close(fresh);
            critsect_unlock(&n->request_lock);
            bool go_on = pause_after_failure(r);
            critsect_lock(&n->request_lock);
            if (!go_on)
                break;
            continue;
        }
        KSNClient *old = n->connection;
        /* Requests go on using the connection pointer they read after dropping the handle's lock.
           Holding the request lock here and until old is closed keeps that pointer valid for them. */
        n->connection = fresh;
        n->lost = 0;
        n->hello_flags = ksn_client_hello_flags(fresh);
        if (n->net.reconnected)
            n->net.reconnected(n->net_user);
        unlock(n);
        restore(n, fresh);
        ksn_client_close(old);
    }
    critsect_unlock(&n->request_lock);
    return NULL;
}

/* Under the lock: wakes the reconnection thread, starting it first. */
static bool wake_reconnector(CapkitNetGrabber *n)
{
    if (!n->reconnector) {
        NetReconnector *r = mem_alloc_zeroed(sizeof(*r));
        if (!r)
            return false;
        if (!event_init(&r->event)) {
            mem_free(r);
            return false;
        }
        /* Set before the thread starts, since reconnect_main reads it at once. */
        r->owner = n;
        if (!thread_create(&r->thread, reconnect_main, r)) {
            event_destroy(&r->event);
            mem_free(r);
            return false;
        }
        n->reconnector = r;
    }
    event_set(&n->reconnector->event);
    return true;
}

/* Clearing the pointer gives the thread to one caller only, and clearing NET_RECONNECT keeps a
   later loss from starting another. */
NetReconnector *net_reconnector_take(CapkitNetGrabber *n)
{
    NetReconnector *r = n->reconnector;
    n->reconnector = NULL;
    n->flags &= ~NET_RECONNECT;
    if (r) {
        r->stop = 1;
        event_set(&r->event);
    }
    return r;
}

/* Accepts null, for a handle that never had a thread. reconnect_main needs both locks before it
   sees the stop, so joining while holding either would deadlock. A connect under way is not
   interrupted and the join waits for it. */
void net_reconnector_finish(NetReconnector *r)
{
    if (!r)
        return;
    thread_join(r->thread);
    event_destroy(&r->event);
    mem_free(r);
}

void net_on_lost(KSNClient *c)
{
    CapkitNetGrabber *n = ksn_client_owner(c);
    if (!n)
        return;
    net_set_delivering(n);
    lock(n);
    /* Connections the handle no longer uses (or not yet) change nothing. */
    if (c == n->connection) {
        n->lost = 1;
        /* Streamed grabs need the signal state, so they stop until restore has read the state
           anew. */
        n->stream_state = 0;
        bool reconnecting = (n->flags & NET_RECONNECT) && wake_reconnector(n);
        /* When reconnecting, the format is kept, as restore restarts the stream from it. */
        if (!reconnecting)
            n->stream_format = 0;
        /* Wakes a streamed grab waiting for a frame, which would otherwise sit out its whole
           time-out. */
        event_set(&n->frame_event);
        if (n->net.connection_lost)
            n->net.connection_lost(n->net_user, reconnecting);
    }
    unlock(n);
    net_set_delivering(NULL);
}

/* ---- Login ---------------------------------------------------------------- */

int capkit_net_backend_auth(CapkitGrabber *g, CapkitCredentialsFunc credentials, void *user)
{
    CapkitNetGrabber *n = net_of(g);
    if (!n)
        return CAPKIT_AUTH_FAILED;
    lock(n);
    uint32_t hello = n->hello_flags;
    unlock(n);
    if (hello & KSN_HELLO_NO_AUTH)
        return CAPKIT_AUTH_NOT_NEEDED;
    if (!net_begin_request(n))
        return CAPKIT_AUTH_FAILED;
    lock(n);
    /* The old login is dropped before the first attempt, so a failed one leaves nothing for a
       reconnection to log in with. */
    n->flags &= ~NET_LOGGED_IN;
    wipe(n->user_name, sizeof(n->user_name));
    wipe(n->password_digest, sizeof(n->password_digest));
    KSNClient *c = n->connection;
    unlock(n);

    bool no_user = (hello & KSN_HELLO_NO_USER_NAME) != 0;
    char name[CAPKIT_NET_USER_NAME_SIZE] = "", password[CAPKIT_NET_PASSWORD_SIZE] = "";
    char tried_name[CAPKIT_NET_USER_NAME_SIZE] = "", tried_password[CAPKIT_NET_PASSWORD_SIZE] = "";
    bool tried = false;
    int result;
    for (;;) {
        if (credentials) {
            if (!credentials(user, no_user ? NULL : name, sizeof(name), password, sizeof(password))) {
                result = CAPKIT_AUTH_GAVE_UP;
                break;
            }
            /* The callback may fill a buffer to its last byte, and the strcmp and strlen below
               need a terminator. */
            name[sizeof(name) - 1] = '\0';
            password[sizeof(password) - 1] = '\0';
            /* What was just refused would be refused again, for ever. */
            if (tried && strcmp(name, tried_name) == 0 && strcmp(password, tried_password) == 0) {
                result = CAPKIT_AUTH_REFUSED;
                break;
            }
        }
        KsnCredentials given = {no_user ? NULL : name, password, false};
        int r = ksn_client_authorise(c, credentials ? &given : NULL, CAPKIT_NET_LOGIN_TIMEOUT_MS);
        if (r == KSN_AUTHORISE_NOT_NEEDED) {
            result = CAPKIT_AUTH_NOT_NEEDED;
            break;
        }
        if (r == KSN_AUTHORISE_FAILED) {
            result = CAPKIT_AUTH_FAILED;
            break;
        }
        if (r == KSN_AUTHORISE_GRANTED) {
            result = CAPKIT_AUTH_GRANTED;
            break;
        }
        /* With no callback there is nothing else to try, so one refusal is final. */
        if (!credentials) {
            result = CAPKIT_AUTH_REFUSED;
            break;
        }
        memcpy(tried_name, name, sizeof(name));
        memcpy(tried_password, password, sizeof(password));
        tried = true;
    }
    if (result == CAPKIT_AUTH_GRANTED) {
        lock(n);
        bool refresh = n->stream_state == 1;
        unlock(n);
        CapkitMode mode;
        uint8_t state = 1;
        if (refresh && ksn_client_get_video_mode(c, &mode, &state) == 1) {
            lock(n);
            /* Checked again because the lock was free during the request: a loss meanwhile sets
               the state to 0, which must not be overwritten. */
            if (n->stream_state == 1) {
                n->mode = mode;
                n->stream_state = state;
            }
            unlock(n);
        }
        lock(n);
        /* Flag, name and digest change under one lock, so the reconnection thread copies a
           matching set. */
        n->flags |= NET_LOGGED_IN;
        memcpy(n->user_name, name, sizeof(n->user_name));
        md5_digest(password, strlen(password), n->password_digest);
        unlock(n);
    }
    wipe(password, sizeof(password));
    wipe(tried_password, sizeof(tried_password));
    net_end_request(n);
    return result;
}
