/*
 * Lets one thread make another's poll return: wake writes a byte to the pipe's write end, and the
 * waiting thread drains the read end before polling again.
 */
#include "platform/desktop/wake_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace Platform {

WakePipe::WakePipe() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        // With both ends at -1, usable() answers false and the destructor closes nothing.
        fds_[0] = fds_[1] = -1;
    }
}

WakePipe::~WakePipe() {
    for (int fd : fds_) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void WakePipe::wake() {
    const char byte = 0;
    // A full pipe wakes the reader as well.
    while (::write(fds_[1], &byte, 1) < 0 && errno == EINTR) {
    }
}

void WakePipe::drain() {
    char drained[64];
    while (::read(fds_[0], drained, sizeof(drained)) > 0) {
    }
}

}  // namespace Platform
