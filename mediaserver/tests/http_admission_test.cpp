// Admission to the HTTP slots on its own, on a clock of the test's: which
// waiting connection a slot goes to, by the slots each host holds and what
// it was served, halved every minute.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "UPnPHttpAdmission.h"

namespace {

sockaddr_in host(const char* address)
{
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    inet_pton(AF_INET, address, &peer.sin_addr);
    return peer;
}

uint32_t address_of(const char* address)
{
    return host(address).sin_addr.s_addr;
}

class Admission {
public:
    Admission(int slots, int places, int dispatched = 8, HTTPDispatchBounds bounds = {8, 4, 1000, 400})
        : admission_(HTTPAdmissionCreate(slots, places, dispatched, &bounds))
    {
    }
    ~Admission() { HTTPAdmissionDestroy(admission_); }
    HTTPAdmission* get() { return admission_; }
    // A waiting connection of address, whose whole request has come when
    // address starts with "+"; its descriptor is admission's.
    void queue(const char* address)
    {
        bool whole = address[0] == '+';
        sockaddr_in peer = host(address + whole);
        int waiting = HTTPAdmissionQueue(admission_, open("/dev/null", O_RDONLY | O_CLOEXEC), &peer);
        ASSERT_GE(waiting, 0);
        if (whole)
            HTTPAdmissionWhole(admission_, waiting);
    }
    // A slot held from `from` to `to` ms by a connection of address.
    void serve(int slot, const char* address, long long from, long long to)
    {
        HTTPAdmissionGrant(admission_, slot, address_of(address), from);
        HTTPAdmissionRelease(admission_, slot, to);
    }
    // The host of the waiting connection the next slot goes to, which is
    // then its; "" when none is served.
    std::string next(long long now)
    {
        int waiting, slot, take;
        long long wait;
        if (!HTTPAdmissionNext(admission_, now, &waiting, &slot, &take, &wait))
            return "";
        if (take)
            HTTPAdmissionRelease(admission_, slot, now);
        HTTPWaiting given = HTTPAdmissionTake(admission_, waiting);
        HTTPAdmissionGrant(admission_, slot, given.peer.sin_addr.s_addr, now);
        close(given.socket);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &given.peer.sin_addr, text, sizeof(text));
        return take ? std::string("taken for ") + text : text;
    }

private:
    HTTPAdmission* admission_;
};

const long long minute = 60000;

// The rules in the order they weigh: a whole request first, then among
// those alike the fewest slots held, then served least lately (what a host
// was served halves every minute; a host never served comes first), then
// the oldest connection.
TEST(HTTPAdmission, AFreedSlotGoesByHeldThenServedThenAge)
{
    struct Served {
        const char* host;
        long long from, to; // ms of the test's clock
    };
    const struct {
        const char* name;
        std::vector<Served> before;
        std::vector<const char*> holding; // hosts holding slots 1.. now
        std::vector<const char*> waiting; // in the order they come
        long long now;
        std::vector<std::string> served; // in the order of the freed slots
    } cases[] = {
        {"oldest first alone", {}, {}, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, 0,
         {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
        {"never served first", {{"10.0.0.1", 0, 5}}, {}, {"10.0.0.1", "10.0.0.2"}, 1000, {"10.0.0.2", "10.0.0.1"}},
        {"served less first", {{"10.0.0.1", 0, 3000}, {"10.0.0.2", 0, 200}}, {}, {"10.0.0.1", "10.0.0.2"}, 4000,
         {"10.0.0.2", "10.0.0.1"}},
        {"fewest held first", {{"10.0.0.2", 0, 3000}}, {"10.0.0.1"}, {"10.0.0.1", "10.0.0.2"}, 4000,
         {"10.0.0.2", "10.0.0.1"}},
        // 10 s of slots three minutes ago weigh less than 2 s a moment ago:
        // 10001 / 2^2.8 against 2001 / 2^0.13.
        {"what was served halves every minute", {{"10.0.0.1", 0, 10000}, {"10.0.0.2", 170000, 172000}}, {},
         {"10.0.0.2", "10.0.0.1"}, 3 * minute, {"10.0.0.1", "10.0.0.2"}},
        {"not yet a minute later", {{"10.0.0.1", 0, 10000}, {"10.0.0.2", 50000, 52000}}, {},
         {"10.0.0.1", "10.0.0.2"}, minute, {"10.0.0.2", "10.0.0.1"}},
        // "+": the whole request has come.
        {"a whole request before one still coming", {}, {}, {"10.0.0.1", "+10.0.0.2", "10.0.0.3"}, 0,
         {"10.0.0.2", "10.0.0.1", "10.0.0.3"}},
        {"whole requests among them by the rules", {{"10.0.0.3", 0, 5}}, {"10.0.0.1"},
         {"10.0.0.4", "+10.0.0.1", "+10.0.0.3", "+10.0.0.2", "+10.0.0.3"}, 1000,
         {"10.0.0.2", "10.0.0.3", "10.0.0.3", "10.0.0.1", "10.0.0.4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int slots = 1 + int(c.holding.size());
        Admission admission(slots, 8);
        for (const Served& s : c.before)
            admission.serve(0, s.host, s.from, s.to);
        for (size_t i = 0; i < c.holding.size(); i++)
            HTTPAdmissionGrant(admission.get(), int(1 + i), address_of(c.holding[i]), c.now);
        for (const char* h : c.waiting)
            admission.queue(h);
        std::vector<std::string> served;
        for (size_t i = 0; i < c.waiting.size(); i++) {
            served.push_back(admission.next(c.now));
            HTTPAdmissionRelease(admission.get(), 0, c.now); // the request was quick
        }
        EXPECT_EQ(served, c.served);
        EXPECT_EQ(admission.next(c.now), "") << "none waits";
    }
}

// Many hosts waiting: each freed slot goes to the host the rules name, the
// queue of hosts kept in order as slots are held, released and served.
TEST(HTTPAdmission, ManyHostsAreServedInTheRulesOrder)
{
    const int hosts = 200;
    Admission admission(2, 500);
    auto name = [](int h) { return "10.0." + std::to_string(h / 250) + "." + std::to_string(1 + h % 250); };
    // Host h was served h ms, long enough ago for nothing to have halved much.
    for (int h = 0; h < hosts; h++)
        admission.serve(0, name(h).c_str(), 0, h);
    // Two connections each, the most-served hosts first.
    for (int round = 0; round < 2; round++)
        for (int h = hosts - 1; h >= 0; h--)
            admission.queue(name(h).c_str());
    // Slot 1 is held throughout by host 7: its connections come after all
    // others that hold none.
    HTTPAdmissionGrant(admission.get(), 1, address_of(name(7).c_str()), 1000);
    std::vector<std::string> served, expected;
    for (int i = 0; i < 2 * hosts; i++) {
        served.push_back(admission.next(1000));
        // Each given slot is held 10 s: a host served once ranks after
        // every host not served since.
        HTTPAdmissionRelease(admission.get(), 0, 1000 + 10000);
    }
    for (int round = 0; round < 2; round++)
        for (int h = 0; h < hosts; h++)
            if (h != 7)
                expected.push_back(name(h));
    expected.push_back(name(7));
    expected.push_back(name(7));
    EXPECT_EQ(served, expected);
}

} // namespace
