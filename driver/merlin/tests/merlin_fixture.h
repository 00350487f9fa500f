// Shared by the module tests: the module loaded on ksim, simulated cards
// plugged into its bus, and the checks every test ends with.
#ifndef MERLIN_FIXTURE_H
#define MERLIN_FIXTURE_H

#include "ksim_gtest.h"
#include "shim.h"
#include "testcard.h"

#include <memory>
#include <string>
#include <vector>

// An open device node, closed with its owner.
class Node {
public:
    explicit Node(const char* name, int flags = 2) { rc_ = ksim_open(name, flags, &file_); }
    ~Node() { close(); }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    int openResult() const { return rc_; }
    ksim_file* file() const { return file_; }
    long ioctl(unsigned cmd, const void* arg) const { return ksim_ioctl(file_, cmd, (unsigned long)arg); }
    void close()
    {
        if (file_)
            ksim_close(file_);
        file_ = nullptr;
    }

private:
    ksim_file* file_ = nullptr;
    int rc_;
};

struct CardDeleter {
    void operator()(testcard* c) const { testcard_destroy(c); }
};
using Card = std::unique_ptr<testcard, CardDeleter>;

class MerlinTest : public KsimTest {
protected:
    // Loads the module unless a test wants to do it itself.
    void load(const char* args = "")
    {
        ASSERT_EQ(0, ksim_module_load("merlin", args));
        loaded_ = true;
    }
    void unload()
    {
        EXPECT_EQ(0, ksim_module_unload("merlin"));
        loaded_ = false;
    }
    void TearDown() override
    {
        cards_.clear();
        if (loaded_)
            unload();
        EXPECT_EQ("", leaks()) << "left behind by the module";
        KsimTest::TearDown();
    }

    testcard* plug(uint16_t device, int irq = 10, testcard_options opt = {})
    {
        opt.device = device;
        opt.irq = irq;
        if (!opt.serial)
            opt.serial = 1000 + uint32_t(cards_.size());
        cards_.emplace_back(testcard_create(&opt));
        return cards_.back().get();
    }
    void unplugAll() { cards_.clear(); }
    static ksim_pci_function* fn(testcard* c) { return testcard_function(c); }
    static board* boardOf(testcard* c) { return mt_board_of(ksim_pci_dev(fn(c))); }
    // For helpers outside the test body.
    testcard* plugCard(uint16_t device, int irq) { return plug(device, irq); }
    void unplugCards() { unplugAll(); }

protected:

    bool loaded_ = false;
    std::vector<Card> cards_;
};

#endif
