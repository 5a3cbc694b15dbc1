/*
 * Turns wake-ups into bytes in a pipe that the waiting driver polls and drains, so several given
 * before a wait end it once.
 */
#include "cli/wakeup.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

bool open_driver_wakeup(driver_wakeup& wakeup)
{
    return pipe2(wakeup.fds, O_CLOEXEC | O_NONBLOCK) == 0;
}

void close_driver_wakeup(driver_wakeup& wakeup)
{
    close(wakeup.fds[0]);
    close(wakeup.fds[1]);
}

void wake_driver(driver_wakeup& wakeup)
{
    char byte = 1;
    // A full pipe ends the loop with EAGAIN; its unread bytes wake the driver anyway.
    while (write(wakeup.fds[1], &byte, 1) < 0 && errno == EINTR) {
    }
}

bool wait_to_wake(driver_wakeup& wakeup, int list_fd, int timeout)
{
    pollfd fds[2] = {{wakeup.fds[0], POLLIN, 0}, {list_fd, POLLIN, 0}};
    nfds_t count = list_fd != -1 ? 2 : 1;
    if (poll(fds, count, timeout) <= 0)
        return false;
    if (fds[0].revents != 0) {
        char drain[256];
        while (read(wakeup.fds[0], drain, sizeof drain) > 0) {
        }
    }
    // Hang-up or error counts as readable too.
    return count == 2 && fds[1].revents != 0;
}
