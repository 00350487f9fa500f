// The GN4124 bridge family with the harrier FPGA on the harrier card model,
// probed by the module: the FPGA loaded bit by bit through the bridge's
// loader, the EEPROM's records, the board io's EEPROM view, the TWI
// transport's retries, the dual-link DVI input measured and grabbed by DMA,
// and the engine's refusals.
#include "ksim_gtest.h"
#include "shim.h"
#include "gn4124card.h"

#include <ksim/hw/eeprom24.h>

#include <merlin/board.h>
#include <merlin/fpga.h>
#include <merlin/gn4124.h>
#include <merlin/grab_io.h>
#include <merlin/os.h>
#include <merlin/vgrabber.h>
#include <kestrel_ioctl.h>

#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr uint32_t kI420 = 0xA00, kYUY2 = 0x100, kNV12 = 0xC00;

const videoin_signal k1080p60 = { 148500000, 1920, 88, 44, 148, 1080, 4, 5, 36, 0, 4 };
const videoin_signal k1600p60 = { 268500000, 2560, 48, 32, 80, 1600, 3, 6, 37, 0, 4 };

struct CardDeleter {
    void operator()(gn4124card* c) const { gn4124card_destroy(c); }
};

class NodeFile {
public:
    explicit NodeFile(const char* name) { rc_ = ksim_open(name, 2, &file_); }
    ~NodeFile()
    {
        if (file_)
            ksim_close(file_);
    }
    int rc() const { return rc_; }
    long ioctl(unsigned cmd, const void* arg) const { return ksim_ioctl(file_, cmd, (unsigned long)arg); }

private:
    ksim_file* file_ = nullptr;
    int rc_;
};

struct Pages {
    explicit Pages(size_t bytes) : len((bytes + 4095) / 4096 * 4096)
    {
        void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        data = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
    ~Pages()
    {
        if (data)
            munmap(data, len);
    }
    size_t len;
    uint8_t* data;
};

class Gn4124Family : public KsimTest {
protected:
    void SetUp() override
    {
        KsimTest::SetUp();
        ASSERT_EQ(0, ksim_module_load("merlin", "loglevel=3"));
    }
    void TearDown() override
    {
        node_.reset();
        card_.reset();
        EXPECT_EQ(0, ksim_module_unload("merlin"));
        EXPECT_EQ("", leaks()) << "left behind by the module";
        KsimTest::TearDown();
    }
    void make(gn4124card_options o = {}, bool probe = true)
    {
        if (!o.device)
            o.device = 0x3B00;
        o.irq = 12;
        if (!o.serial)
            o.serial = 4242;
        card_.reset(gn4124card_create(&o));
        ASSERT_NE(nullptr, card_);
        if (probe)
            ksim_pci_probe(gn4124card_function(card_.get()));
        b_ = mt_board_of(ksim_pci_dev(gn4124card_function(card_.get())));
    }
    void open(const char* name)
    {
        node_ = std::make_unique<NodeFile>(name);
        ASSERT_EQ(0, node_->rc());
    }
    vgrabber* video(const char* id)
    {
        for (int i = 0; b_ && i < b_->video_count; i++)
            if (!std::strcmp(b_->video[i]->base.id, id))
                return b_->video[i];
        return nullptr;
    }
    template <class F> int underLock(F fn)
    {
        os_board_lock(b_);
        int r = fn();
        os_board_unlock(b_);
        return r;
    }
    long grab(Pages& p, uint32_t format, KestrelGrab2* r)
    {
        std::memset(r, 0, sizeof *r);
        r->buffer = p.data;
        r->buffer_size = uint32_t(p.len);
        r->format = format;
        return node_->ioctl(KESTREL_IOC_GRABFRAME2, r);
    }
    uint8_t* rom() { return ksim_eeprom24_data(gn4124card_eeprom(card_.get())); }

    std::unique_ptr<gn4124card, CardDeleter> card_;
    std::unique_ptr<NodeFile> node_;
    board* b_ = nullptr;
};

TEST_F(Gn4124Family, HarrierComesUpWithItsImageLoadedBitByBit)
{
    make();
    ASSERT_NE(nullptr, b_);
    EXPECT_EQ(0u, b_->status & BOARD_STATUS_UNUSABLE);
    EXPECT_STREQ("harrier", b_->model_name);
    EXPECT_STREQ("HRR04242", b_->serial);
    EXPECT_STREQ("GN4124", b_->io->type->name);
    gn4124card_loads loads;
    gn4124card_get_loads(card_.get(), &loads);
    EXPECT_EQ(1, loads.good);
    EXPECT_EQ(0, loads.bad);
    EXPECT_EQ(uint64_t(fpga_firmware_harrier.image_size) * 8, loads.bits) << "one clock a bit, the trailer clocks "
                                                                              "after the image's end not counted";
    ASSERT_EQ(2, b_->video_count);
    EXPECT_NE(nullptr, video("video"));
    EXPECT_NE(nullptr, video("vga"));
    ASSERT_EQ(1, b_->audio_count);
}
}
