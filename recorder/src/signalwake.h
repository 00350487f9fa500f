// Lets the supervision loop sleep between its checks and still wake at once
// when a signal handler has recorded something for it.
#pragma once

class SignalWake {
public:
    // Without a pipe (none could be made) wait() simply sleeps.
    SignalWake();
    ~SignalWake();
    SignalWake(const SignalWake&) = delete;
    SignalWake& operator=(const SignalWake&) = delete;

    // Async-signal-safe: from a signal handler, or any thread.
    void notify();
    // Up to `milliseconds`, or until notify(); true when woken by it.
    bool wait(int milliseconds);

private:
    int read_end_ = -1;
    int write_end_ = -1;
};
