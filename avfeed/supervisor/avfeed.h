// The program: start-up, the device loop and the supervision loop
// (supervisor.cpp), which owns the process-wide state below.
#pragma once

#include <cstdint>

// Parses options, runs the device loop, returns the exit status.
int avfeed_main(int argc, char** argv);

// True once a stop signal came; read by the FFmpeg interrupt callback.
bool stop_signal_seen();

// Last reader access to the channel, wall-clock microseconds.
void get_last_consumer_access(int64_t* out);
