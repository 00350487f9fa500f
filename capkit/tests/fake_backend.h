// A counting fake backend, linked in place of the real backends: it supplies
// the link-time entry points the location grammar and capkit_init reach, and
// handles whose every slot counts its calls and keeps its last arguments.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capkit_backend.h"

namespace fake {

enum Slot {
    SET_ALLOC_CALLBACKS, REOPEN, GET_BOARD, IS_ALIVE, SAME_DEVICE, PRODUCT_NAME, BUS_NAME,
    PRODUCT_TYPE, CURRENT_MODE, DETECT_MODE, GET_PARAMS, SET_PARAMS, GET_PROPERTY, SET_PROPERTY,
    GET_MODE_TABLE, SET_MODE_TABLE, SEND_PS2, SET_MAX_FPS, FLUSH_FRAMES, START,
    SET_GRAB_CALLBACKS, STOP, GRAB_FRAME, GRAB_FRAME_EXT, RELEASE_FRAME, CLOSE, DESTROY,
    SLOT_COUNT
};

// What a fake device is and answers.
struct Device {
    std::string name;        // tells tests which device a location opened
    std::string serial;
    uint16_t product_type = 7;
    uint32_t kind = CAPKIT_KIND_USB;
    std::string product_name = "Fake Grabber";
    std::string bus_name = "USB";
    std::map<uint32_t, CapkitPropertyValue> properties; // the ids it answers
    bool network = false;    // handles use the network table
    bool bare = false;       // handles use the table with only the required slots
};

// One handle's counters and last arguments.
struct State {
    Device device;
    std::atomic<int> calls[SLOT_COUNT] = {};
    std::mutex mutex; // guards everything below
    std::map<uint32_t, int> property_reads;
    std::map<uint32_t, int> property_writes;
    bool alloc_defaults = false;
    CapkitAllocRecord alloc = {};
    void *alloc_user = nullptr;
    bool callbacks_cleared = false;
    CapkitGrabCallbacks callbacks = {};
    void *callbacks_user = nullptr;
    uint32_t start_format = 0;
    bool start_had_crop = false;
    CapkitRect start_crop = {};
    double max_fps = -1;
    CapkitMode mode = {1920, 1080, 60000};
    bool detect_ok = true;
    bool alive = false;
    CapkitGrabParams params_set = {};
    CapkitPs2 ps2 = {};
    bool accept_sets = true;
    int close_delay_ms = 0;
    // network fake
    bool net_protected = false;
    bool login_not_needed = false;
    std::string net_user, net_password; // what the fake grabber accepts
    std::vector<std::string> offered;   // "user/password" per credentials call
    bool net_callbacks_cleared = false;
    CapkitNetCallbacks net_callbacks = {};
};

struct World {
    std::mutex mutex;
    std::vector<std::string> log; // entry points in call order
    std::vector<Device> local;    // in node order: the first is "the first local grabber"
    std::map<std::string, Device> net_addresses;
    std::map<std::string, Device> net_serials;
    std::map<std::string, Device> files;
    std::vector<std::shared_ptr<State>> states;
    int boards_made = 0;
    int boards_released = 0;
    int registry_inits = 0, registry_deinits = 0;
    int client_inits = 0, client_deinits = 0;
    int discovery_inits = 0, discovery_deinits = 0;
};

World &world();
void reset();
std::vector<std::string> take_log();

// A handle on dev, made as a backend would make it.
CapkitGrabber *make(const Device &dev);
State &state(CapkitGrabber *g);
const CapkitBackendOps *ops_full();
const CapkitBackendOps *ops_bare();
const CapkitBackendOps *ops_net();

CapkitPropertyValue u32_value(uint32_t v);
CapkitPropertyValue text_value(const std::string &text);

// A test with a clean fake world, a device to open ("cam", serial "SER1")
// and the handles it opened released at the end.
class Test : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    CapkitGrabber *open();
    Device dev;
    std::vector<CapkitGrabber *> opened;
};

} // namespace fake
