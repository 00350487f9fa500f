/*
 * Turns a wake-up into a byte in a pipe: notify() writes it, and wait() polls the read end and
 * then empties it, so several notifications before one wait() count as a single wake-up.
 */
#include "signalwake.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

SignalWake::SignalWake()
{
    int ends[2];
    // Non-blocking on both ends: a full pipe must not hang a signal handler, and the emptying loop
    // in wait() ends once nothing is left.
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        read_end_ = ends[0];
        write_end_ = ends[1];
    }
}

SignalWake::~SignalWake()
{
    if (read_end_ >= 0)
        close(read_end_);
    if (write_end_ >= 0)
        close(write_end_);
}

void SignalWake::notify()
{
    if (write_end_ < 0)
        return;
    // The interrupted code may still have to read errno.
    const int saved = errno;
    // A full pipe already holds a wake-up.
    ssize_t n = write(write_end_, "", 1);
    (void)n;
    errno = saved;
}

bool SignalWake::wait(int milliseconds)
{
    if (read_end_ < 0) {
        usleep(useconds_t(milliseconds) * 1000);
        return false;
    }
    struct pollfd wake = {read_end_, POLLIN, 0};
    // A handler that interrupts the poll has written its byte by then.
    const int rc = poll(&wake, 1, milliseconds);
    if (rc == 0 || (rc < 0 && errno != EINTR))
        return false;
    char buffer[64];
    while (read(read_end_, buffer, sizeof(buffer)) > 0) {
    }
    return true;
}
