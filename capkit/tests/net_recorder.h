// Handlers for a KSNClient whose owner is a Recorder: each writes one line
// of what it saw, so tests compare lists.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ksn_client.h"

struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events;
    bool lost = false;
    bool answer_requests = false; // the request handler replies status 0 itself
    bool check_pattern = false;   // frames carry byte i = first byte + i

    void add(const std::string &e);
    bool wait_lost(std::chrono::milliseconds t = std::chrono::seconds(5));
    bool wait_events(size_t n, std::chrono::milliseconds t = std::chrono::seconds(5));
    // Lines that begin with prefix, within the time.
    size_t wait_prefix(const std::string &prefix, size_t n, std::chrono::milliseconds t);
    std::vector<std::string> snapshot();
};

// Reply, notification, frame and lost handlers; no request handler.
extern const KsnHandlers recorder_handlers;
int recorder_request(KSNClient *c, uint32_t id, uint32_t type, uint32_t length, Stream *payload);
