// The audio grabber through its nodes on the test card: capture of the
// card's tone, formats, volume and mute on every kind of input.
#include "audio_capture.h"
#include "merlin_fixture.h"
#include "testcard_regs.h"

#include <kestrel_ioctl.h>

namespace {

class AudioNodes : public MerlinTest {
protected:
    void SetUp() override
    {
        MerlinTest::SetUp();
        load("loglevel=3");
        ksim_clock_set_rate(20);
        // The CPU sees what the card wrote only after a sync.
        ksim_dma_set_bounce(1);
    }
    void TearDown() override
    {
        ksim_dma_set_bounce(0);
        ksim_clock_set_rate(1);
        MerlinTest::TearDown();
    }
    std::string serialOf(testcard* c)
    {
        char s[32];
        mt_board_serial(boardOf(c), s, sizeof s);
        return s;
    }
    // Reads bytes from an audio node, as many reads as it takes.
    std::vector<uint8_t> readBytes(Node& n, size_t bytes)
    {
        std::vector<uint8_t> data(bytes);
        size_t got = 0;
        for (int tries = 0; got < bytes && tries < 1000; tries++) {
            long rc = ksim_read(n.file(), data.data() + got, bytes - got);
            if (rc < 0) {
                ADD_FAILURE() << "read: " << rc;
                break;
            }
            got += size_t(rc);
        }
        data.resize(got);
        return data;
    }
};

TEST_F(AudioNodes, StartAndReadOnOneThreadGiveTheTone)
{
    testcard* c = plug(0x3A00);
    ASSERT_EQ(0, ksim_pci_probe_result(fn(c)));
    auto nodes = audioNodesOf(serialOf(c));
    ASSERT_EQ(1u, nodes.size());
    Node a(nodes[0].c_str());
    ASSERT_EQ(0, a.openResult());
    KestrelAudioFormat f{ 2, 48000, 3 };
    ASSERT_EQ(0, a.ioctl(KESTREL_IOC_AUDIO_START, &f));
    auto data = readBytes(a, 48000 * 4 / 2);
    auto t = measureTone(data, 2, 2, 48000);
    for (auto& ch : t) {
        EXPECT_NEAR(1000, ch.freqHz, 10);
        EXPECT_NEAR(-6, ch.levelDbfs, 0.5);
    }
    EXPECT_EQ(0, a.ioctl(KESTREL_IOC_AUDIO_STOP, nullptr));
}

} // namespace
