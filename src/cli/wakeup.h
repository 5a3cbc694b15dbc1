// How the threads of a many-files run wake its driver: a pipe, which any
// thread writes a byte to and the driver polls, along with the list of
// names while it waits for the list to be readable. It takes no lock.
#pragma once

// The pipe, both ends non-blocking.
struct driver_wakeup {
    int fds[2] = {-1, -1};
};

// Opens the pipe. Returns false, errno saying why, when it cannot.
bool open_driver_wakeup(driver_wakeup& wakeup);
void close_driver_wakeup(driver_wakeup& wakeup);

// Wakes the driver, from any thread.
void wake_driver(driver_wakeup& wakeup);

// Waits until the driver is woken or, when list_fd is not -1, the list is
// readable, for at most timeout milliseconds (-1: no bound), and takes
// the wake-ups given so far. Returns whether the list is readable.
bool wait_to_wake(driver_wakeup& wakeup, int list_fd, int timeout);
