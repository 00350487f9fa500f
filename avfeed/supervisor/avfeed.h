// Process-wide state of avfeed, owned by the program (see supervisor.cpp).
#pragma once

#include <atomic>
#include <cstdint>

#include <ffext.h>
#include <libshm.h>

// Cleared by stop signals and by the supervision loop; read by every thread.
extern std::atomic<int> g_running;
// Set by stop signals; read by the FFmpeg interrupt callback.
extern std::atomic<int> g_signal_seen;
// "SIGTERM" etc. once a stop signal came, else null.
extern std::atomic<const char*> g_stop_signal_name;

// The channel writer; lives from start-up to clean-up.
extern shm_writer_t* g_writer;

// Frame-rate counters (output: committed frames, input: stream packets).
extern AVRateCounter* g_output_rate;
extern AVRateCounter* g_input_rate;

// Last reader access to the channel, wall-clock microseconds.
void get_last_consumer_access(int64_t* out);
void set_last_consumer_access(int64_t value);

// The program: parses options, runs the device loop, returns the exit status.
int avfeed_main(int argc, char** argv);
