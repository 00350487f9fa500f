/*
 * Stands in for the capture backends in tests: it keeps devices in memory and defines the
 * library's entry points for boards, local, network and file devices, so that code under test
 * links against it. A test lists devices in the world's tables; an open call logs itself, copies
 * the matching device and has make() build a handle with one of three slot tables. The slots count
 * their calls and record their arguments in the handle's State, which the world owns, so it can
 * still be read once the handle is destroyed. The world's mutex guards the log, the tables and the
 * counters, and each State has a mutex for what its slots record. reset() empties the world and
 * must run only when no handle is in use.
 */
#include "fake_backend.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "clib/mem.h"

namespace fake {
namespace {

// Slots get a CapkitGrabber pointer and cast it back to this type, which works only while common
// is the first member. The state pointer does not own its target; the list in world().states does.
struct FakeGrabber {
    CapkitGrabber common; // first, as every backend's handle
    State *state;
};

// The header must stay first: callers hold its address, and release_frame passes that same address
// to mem_free, which needs the start of the block.
struct FakeFrame {
    CapkitFrame header;
    CapkitGrabber *owner;
};

// Valid only for handles built by make() and not yet destroyed, because it reads the pointer out
// of the handle itself.
State &st(CapkitGrabber *g)
{
    return *reinterpret_cast<FakeGrabber *>(g)->state;
}

void note(const std::string &entry);

// Slots call this before anything else, so a call that ends in false is counted too.
void count(CapkitGrabber *g, Slot slot)
{
    st(g).calls[slot]++;
}

void set_alloc_callbacks(CapkitGrabber *g, const CapkitAllocRecord *record, void *user)
{
    count(g, SET_ALLOC_CALLBACKS);
    State &s = st(g);
    std::lock_guard<std::mutex> lock(s.mutex);
    // A null record means back to the defaults. The flag tells that apart from a record whose
    // fields are all zero, which would leave the same s.alloc.
    s.alloc_defaults = record == nullptr;
    s.alloc = record ? *record : CapkitAllocRecord{};
    s.alloc_user = user;
}

// The new handle has a State of its own, with its own counts and records. Properties set through
// the old handle carry over, because set_property writes them into the device that is copied here.
CapkitGrabber *reopen(CapkitGrabber *g)
{
    count(g, REOPEN);
    return make(st(g).device);
}

// A board is a heap int holding its number, 1 for the first after a reset, behind an opaque
// pointer. capkit_board_release casts it back to int to delete it, so the two must change
// together.
CapkitBoard *get_board(CapkitGrabber *g)
{
    count(g, GET_BOARD);
    std::lock_guard<std::mutex> lock(world().mutex);
    world().boards_made++;
    return reinterpret_cast<CapkitBoard *>(new int(world().boards_made));
}

bool is_alive(CapkitGrabber *g)
{
    count(g, IS_ALIVE);
    return st(g).alive;
}

// Devices are the same when their names match, so two handles made from one description compare
// equal. The call is counted on the first handle only.
bool same_device(CapkitGrabber *a, CapkitGrabber *b)
{
    count(a, SAME_DEVICE);
    return st(a).device.name == st(b).device.name;
}

// The pointer goes into the State's string, so it stays good after the handle is destroyed, until
// reset() drops the State.
const char *product_name(CapkitGrabber *g)
{
    count(g, PRODUCT_NAME);
    return st(g).device.product_name.c_str();
}

const char *bus_name(CapkitGrabber *g)
{
    count(g, BUS_NAME);
    return st(g).device.bus_name.c_str();
}

uint16_t product_type(CapkitGrabber *g)
{
    count(g, PRODUCT_TYPE);
    return st(g).device.product_type;
}

void current_mode(CapkitGrabber *g, CapkitMode *mode)
{
    count(g, CURRENT_MODE);
    std::lock_guard<std::mutex> lock(st(g).mutex);
    *mode = st(g).mode;
}

bool detect_mode(CapkitGrabber *g, CapkitMode *mode)
{
    count(g, DETECT_MODE);
    State &s = st(g);
    std::lock_guard<std::mutex> lock(s.mutex);
    // A failed detection leaves the caller's mode untouched. current_mode reports the same stored
    // mode but cannot fail.
    if (!s.detect_ok)
        return false;
    *mode = s.mode;
    return true;
}

bool get_params(CapkitGrabber *g, CapkitGrabParams *params, CapkitGrabParamsEx *extended)
{
    count(g, GET_PARAMS);
    // Two different fill bytes show which of the structures a value came from, and that the whole
    // of each was passed on. The extended one may be null.
    memset(params->bytes, 0xA5, sizeof(params->bytes));
    if (extended)
        memset(extended, 0x5A, sizeof(*extended));
    return true;
}

bool set_params(CapkitGrabber *g, const CapkitGrabParams *params)
{
    count(g, SET_PARAMS);
    std::lock_guard<std::mutex> lock(st(g).mutex);
    st(g).params_set = *params;
    return true;
}

bool get_property(CapkitGrabber *g, CapkitProperty *property, uint32_t id)
{
    count(g, GET_PROPERTY);
    State &s = st(g);
    std::lock_guard<std::mutex> lock(s.mutex);
    // Counted before the lookup, so reads of ids the device lacks show up as well.
    s.property_reads[id]++;
    auto it = s.device.properties.find(id);
    if (it == s.device.properties.end())
        return false;
    property->value = it->second;
    return true;
}

bool set_property(CapkitGrabber *g, const CapkitProperty *property, uint32_t id)
{
    count(g, SET_PROPERTY);
    State &s = st(g);
    std::lock_guard<std::mutex> lock(s.mutex);
    // Refused writes are counted too. An accepted value goes into the device's own map, where
    // get_property finds it, and an id not listed before is added.
    s.property_writes[id]++;
    if (!s.accept_sets)
        return false;
    s.device.properties[id] = property->value;
    return true;
}

CapkitModeTable *get_mode_table(CapkitGrabber *g)
{
    count(g, GET_MODE_TABLE);
    // The table and its two entries share one block, with the entries right behind the table, so
    // freeing the table frees them as well. The widths 640 and 1920 tell the two lists apart, each
    // being one entry long.
    auto *table = static_cast<CapkitModeTable *>(
        mem_alloc_zeroed(sizeof(CapkitModeTable) + 2 * sizeof(CapkitModeEntry)));
    auto *entries = reinterpret_cast<CapkitModeEntry *>(table + 1);
    entries[0].width = 640;
    entries[1].width = 1920;
    *table = {entries, entries + 1, 1, 1};
    return table;
}

bool set_mode_table(CapkitGrabber *g, const CapkitModeTable *table)
{
    count(g, SET_MODE_TABLE);
    // A negative user_count is the way for a test to make this slot answer false.
    return table->user_count >= 0;
}

bool send_ps2(CapkitGrabber *g, const CapkitPs2 *record)
{
    count(g, SEND_PS2);
    std::lock_guard<std::mutex> lock(st(g).mutex);
    st(g).ps2 = *record;
    return true;
}

bool set_max_fps(CapkitGrabber *g, double fps)
{
    count(g, SET_MAX_FPS);
    std::lock_guard<std::mutex> lock(st(g).mutex);
    st(g).max_fps = fps;
    return true;
}

// Answers false so that a test sees the slot's answer, not the default.
bool flush_frames(CapkitGrabber *g)
{
    count(g, FLUSH_FRAMES);
    return false;
}

bool start(CapkitGrabber *g, uint32_t format, const CapkitRect *crop)
{
    count(g, START);
    State &s = st(g);
    std::lock_guard<std::mutex> lock(s.mutex);
    s.start_format = format;
    // Kept apart from the rectangle, because a null crop and a crop of all zeros both leave zeros
    // in start_crop.
    s.start_had_crop = crop != nullptr;
    s.start_crop = crop ? *crop : CapkitRect{};
    return true;
}

bool set_grab_callbacks(CapkitGrabber *g, const CapkitGrabCallbacks *callbacks, void *user)
{
    count(g, SET_GRAB_CALLBACKS);
    State &s = st(g);
    std::lock_guard<std::mutex> lock(s.mutex);
    // As with the allocation callbacks, null clears the record and sets a flag. The user pointer
    // is stored in either case.
    s.callbacks_cleared = callbacks == nullptr;
    s.callbacks = callbacks ? *callbacks : CapkitGrabCallbacks{};
    s.callbacks_user = user;
    return true;
}

void stop(CapkitGrabber *g)
{
    count(g, STOP);
}

// Counts nothing itself, so that each grab slot counts under its own name. The block is zeroed, so
// a null crop leaves a zero rectangle in the header.
CapkitFrame *new_frame(CapkitGrabber *g, uint32_t format, const CapkitRect *crop)
{
    auto *f = static_cast<FakeFrame *>(mem_alloc_zeroed(sizeof(FakeFrame)));
    f->header.format = format;
    if (crop)
        f->header.crop = *crop;
    f->owner = g;
    return &f->header;
}

CapkitFrame *grab_frame(CapkitGrabber *g, uint32_t format, const CapkitRect *crop)
{
    count(g, GRAB_FRAME);
    return new_frame(g, format, crop);
}

CapkitFrame *grab_frame_ext(CapkitGrabber *g, uint32_t format, const CapkitRect *crop,
                            const CapkitRect *target, int32_t target_width, int32_t target_height,
                            uint64_t *value)
{
    count(g, GRAB_FRAME_EXT);
    CapkitFrame *f = new_frame(g, format, crop);
    // Sends the arguments back through the frame's mode, where a test can read them: a target 640
    // wide with target size 1280 by 720 gives {1280, 720, 640}. A null target gives -1 in the last
    // place.
    f->mode = {target_width, target_height, target ? target->width : -1};
    if (value)
        *value = 0x1122334455667788ull;
    return f;
}

void release_frame(CapkitGrabber *g, CapkitFrame *frame)
{
    count(g, RELEASE_FRAME);
    mem_free(frame);
}

void close(CapkitGrabber *g)
{
    count(g, CLOSE);
    State &s = st(g);
    // The wait holds no mutex, so other threads can go on using the world and this State. The log
    // entry follows the wait and thus marks the end of the close.
    if (s.close_delay_ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(s.close_delay_ms));
    note("close:" + s.device.name);
}

// Only the handle is deleted. The State lives on in world().states, so a test that took a
// reference to it earlier can still check its counts. The log entry is written first, while the
// handle can still lead to the device's name.
void destroy(CapkitGrabber *g)
{
    count(g, DESTROY);
    State &s = st(g);
    note("destroy:" + s.device.name);
    capkit_grabber_deinit(g);
    delete reinterpret_cast<FakeGrabber *>(g);
}

// The slots are filled by position, so the order must follow the fields of CapkitBackendOps.
// Swapping two of the same signature, such as product_name and bus_name, would still compile.
const CapkitBackendOps full_ops = {
    set_alloc_callbacks, reopen, get_board, is_alive, same_device, product_name, bus_name,
    product_type, current_mode, detect_mode, get_params, set_params, get_property, set_property,
    get_mode_table, set_mode_table, send_ps2, set_max_fps, flush_frames, start,
    set_grab_callbacks, stop, grab_frame, grab_frame_ext, release_frame, close, destroy,
};

// Only the slots every table has.
CapkitBackendOps make_bare()
{
    // Every slot not set below stays null, close among them, so this table shows what callers do
    // when a slot is absent.
    CapkitBackendOps ops = {};
    ops.product_name = product_name;
    ops.bus_name = bus_name;
    ops.product_type = product_type;
    ops.current_mode = current_mode;
    ops.detect_mode = detect_mode;
    ops.grab_frame = grab_frame;
    ops.release_frame = release_frame;
    ops.destroy = destroy;
    return ops;
}
const CapkitBackendOps bare_ops = make_bare();

// The same slots under another table, so that it is a backend of its own.
const CapkitBackendOps net_ops = full_ops;

// Takes the world's mutex, which is not recursive, so a caller that already holds it would block
// for good. That is why the entry points below log first and lock afterwards.
void note(const std::string &entry)
{
    std::lock_guard<std::mutex> lock(world().mutex);
    world().log.push_back(entry);
}

// Opens the device listed under key in one of the world's tables.
CapkitGrabber *open_keyed(std::map<std::string, Device> World::*devices, const std::string &key)
{
    // The device is copied under the lock and the handle made after the lock is gone, because
    // make() locks the same mutex. An unknown key answers null.
    Device copy;
    {
        std::lock_guard<std::mutex> lock(world().mutex);
        auto &table = world().*devices;
        auto it = table.find(key);
        if (it == table.end())
            return nullptr;
        copy = it->second;
    }
    return make(copy);
}

} // namespace

World &world()
{
    // Built on first use, so it is ready no matter which source file asks for it first.
    static World w;
    return w;
}

// Clearing the states frees every State that only the world holds, so handles must be released
// before this and references from state() are dead after it.
void reset()
{
    World &w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.log.clear();
    w.local.clear();
    w.net_addresses.clear();
    w.net_serials.clear();
    w.files.clear();
    w.states.clear();
    w.boards_made = w.boards_released = 0;
    w.registry_inits = w.registry_deinits = 0;
    w.client_inits = w.client_deinits = 0;
    w.discovery_inits = w.discovery_deinits = 0;
}

std::vector<std::string> take_log()
{
    std::lock_guard<std::mutex> lock(world().mutex);
    std::vector<std::string> log;
    // The swap leaves the world's log empty, so each entry is handed out once and the next call
    // returns only what came later.
    log.swap(world().log);
    return log;
}

// Builds a handle from a copy of the device, so changes made through it do not reach the world's
// tables. The caller must not hold the world's mutex.
CapkitGrabber *make(const Device &dev)
{
    auto state = std::make_shared<State>();
    state->device = dev;
    auto *g = new FakeGrabber();
    // network wins over bare when both are set. The choice rests on the device's flags alone, not
    // on the table it was listed in.
    const CapkitBackendOps *ops = dev.network ? &net_ops : dev.bare ? &bare_ops : &full_ops;
    if (!capkit_grabber_init(&g->common, ops, dev.kind)) {
        delete g;
        return nullptr;
    }
    // A serial longer than the field is cut to fit and still ends in a null byte.
    snprintf(g->common.serial, sizeof(g->common.serial), "%s", dev.serial.c_str());
    g->state = state.get();
    std::lock_guard<std::mutex> lock(world().mutex);
    // The list's shared pointer keeps the State alive after this function's own one is gone; the
    // handle holds just the raw address.
    world().states.push_back(state);
    return &g->common;
}

State &state(CapkitGrabber *g)
{
    return st(g);
}

const CapkitBackendOps *ops_full()
{
    return &full_ops;
}

const CapkitBackendOps *ops_bare()
{
    return &bare_ops;
}

const CapkitBackendOps *ops_net()
{
    return &net_ops;
}

CapkitPropertyValue u32_value(uint32_t v)
{
    CapkitPropertyValue value = {};
    value.u32 = v;
    return value;
}

CapkitPropertyValue text_value(const std::string &text)
{
    CapkitPropertyValue value = {};
    // Text longer than the field is cut, with room kept for the closing null byte.
    snprintf(value.text, sizeof(value.text), "%s", text.c_str());
    return value;
}

void Test::SetUp()
{
    reset();
    dev.name = "cam";
    dev.serial = "SER1";
}

void Test::TearDown()
{
    // Handles go first, since their release still runs slots that use the States reset() is about
    // to free.
    for (CapkitGrabber *g : opened)
        capkit_release(g);
    reset();
}

// Uses dev as it stands at the call, so a test sets its fields beforehand. It goes straight to
// make(), so no open call appears in the log, and TearDown releases the handle.
CapkitGrabber *Test::open()
{
    CapkitGrabber *g = make(dev);
    opened.push_back(g);
    return g;
}

} // namespace fake

// ---- Link-time entry points ------------------------------------------------

using fake::note;
using fake::world;

extern "C" {

bool capkit_board_registry_init(void)
{
    note("registry_init");
    std::lock_guard<std::mutex> lock(world().mutex);
    world().registry_inits++;
    return true;
}

void capkit_board_registry_deinit(void)
{
    note("registry_deinit");
    std::lock_guard<std::mutex> lock(world().mutex);
    world().registry_deinits++;
}

void capkit_board_release(CapkitBoard *board)
{
    note("board_release");
    std::lock_guard<std::mutex> lock(world().mutex);
    world().boards_released++;
    // Matches the new int in get_board; a pointer from anywhere else must not come here.
    delete reinterpret_cast<int *>(board);
}

CapkitGrabber *capkit_local_open_first(void)
{
    note("local_first");
    fake::Device copy;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(world().mutex);
        if (!world().local.empty()) {
            copy = world().local.front();
            found = true;
        }
    }
    return found ? fake::make(copy) : nullptr;
}

// With equal serials the first device in the list wins. The serial must not be null, as it is
// joined to the log text.
CapkitGrabber *capkit_local_open_serial(const char *serial)
{
    note(std::string("local_serial:") + serial);
    fake::Device copy;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(world().mutex);
        for (const fake::Device &d : world().local)
            if (d.serial == serial) {
                copy = d;
                found = true;
                break;
            }
    }
    return found ? fake::make(copy) : nullptr;
}

CapkitGrabber *capkit_local_open_index(int index)
{
    note("local_index:" + std::to_string(index));
    fake::Device copy;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(world().mutex);
        // Indexes count from 0: with two devices listed, 0 and 1 open one, while -1 and 2 answer
        // null but are still logged.
        if (index >= 0 && (size_t)index < world().local.size()) {
            copy = world().local[index];
            found = true;
        }
    }
    return found ? fake::make(copy) : nullptr;
}

void capkit_net_client_init(void)
{
    note("client_init");
    std::lock_guard<std::mutex> lock(world().mutex);
    world().client_inits++;
}

void capkit_net_client_deinit(void)
{
    note("client_deinit");
    std::lock_guard<std::mutex> lock(world().mutex);
    world().client_deinits++;
}

void capkit_net_discovery_init(void)
{
    note("discovery_init");
    std::lock_guard<std::mutex> lock(world().mutex);
    world().discovery_inits++;
}

void capkit_net_discovery_deinit(void)
{
    note("discovery_deinit");
    std::lock_guard<std::mutex> lock(world().mutex);
    world().discovery_deinits++;
}

// The address is only a key and must match the listed one exactly. For the network slots the
// device needs its network flag set, or the auth and callback calls below will not take the handle
// as theirs.
CapkitGrabber *capkit_net_open_text(const char *address)
{
    note(std::string("net_text:") + address);
    return fake::open_keyed(&fake::World::net_addresses, address);
}

CapkitGrabber *capkit_net_open_serial(const char *serial)
{
    note(std::string("net_serial:") + serial);
    return fake::open_keyed(&fake::World::net_serials, serial);
}

// The path is a key too; no file is opened.
CapkitGrabber *capkit_file_open(const char *path)
{
    note(std::string("file:") + path);
    return fake::open_keyed(&fake::World::files, path);
}

bool capkit_net_backend_is_protected(CapkitGrabber *g)
{
    // The slot table is checked first, because state() may only be used on handles that make()
    // built.
    return g->ops == fake::ops_net() && fake::state(g).net_protected;
}

// The login worker's shape: credentials asked again while refused.
int capkit_net_backend_auth(CapkitGrabber *g, CapkitCredentialsFunc credentials, void *user)
{
    if (g->ops != fake::ops_net())
        return CAPKIT_AUTH_FAILED;
    fake::State &s = fake::state(g);
    if (s.login_not_needed)
        return CAPKIT_AUTH_NOT_NEEDED;
    // Three tries at most. If the device wants u/p and the callback gives u/x and then u/p, both
    // land in offered and the second is granted. A callback that answers false ends the login at
    // once, and that try is not recorded.
    for (int attempt = 0; attempt < 3; attempt++) {
        char name[CAPKIT_NET_USER_NAME_SIZE] = "";
        char password[CAPKIT_NET_PASSWORD_SIZE] = "";
        // The callback runs before the mutex is taken, so it may itself use calls that lock this
        // State.
        if (credentials && !credentials(user, name, sizeof(name), password, sizeof(password)))
            return CAPKIT_AUTH_GAVE_UP;
        std::lock_guard<std::mutex> lock(s.mutex);
        s.offered.push_back(std::string(name) + "/" + password);
        if (s.net_user == name && s.net_password == password)
            return CAPKIT_AUTH_GRANTED;
    }
    return CAPKIT_AUTH_REFUSED;
}

bool capkit_net_backend_set_callbacks(CapkitGrabber *g, const CapkitNetCallbacks *callbacks,
                                      void *user)
{
    if (g->ops != fake::ops_net())
        return false;
    fake::State &s = fake::state(g);
    std::lock_guard<std::mutex> lock(s.mutex);
    // Null clears the stored callbacks and sets the flag. A handle of another backend is refused
    // above with nothing changed.
    s.net_callbacks_cleared = callbacks == nullptr;
    s.net_callbacks = callbacks ? *callbacks : CapkitNetCallbacks{};
    (void)user;
    return true;
}

} // extern "C"
