#ifndef TAVCAPTURE_PLATFORM_DESKTOP_WAKE_PIPE_H
#define TAVCAPTURE_PLATFORM_DESKTOP_WAKE_PIPE_H

namespace Platform {

// A pipe that wakes a thread waiting in poll on it beside its X connection.
class WakePipe {
public:
    WakePipe();
    ~WakePipe();
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;

    bool usable() const { return fds_[0] >= 0; }
    // What to poll for reading.
    int fd() const { return fds_[0]; }
    // Makes the pipe readable; any thread.
    void wake();
    // Reads away every wake so far; the waiting thread.
    void drain();

private:
    int fds_[2];
};

}  // namespace Platform

#endif
