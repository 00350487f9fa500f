// The board's sound card through ksim's ALSA client side: the card and its
// capture streams, parameters refined to what each input gives, periods
// delivered while capturing, the mixer controls, and stopping and closing
// while a capture is under way.
#include "audio_capture.h"
#include "merlin_fixture.h"
#include "testcard_regs.h"

#include <ksim/sound.h>

namespace {

const uint64_t kS16 = 1ull << KSIM_SND_FORMAT_S16_LE;

struct PcmDeleter {
    void operator()(ksim_snd_pcm* s) const { ksim_snd_pcm_close(s); }
};
using Pcm = std::unique_ptr<ksim_snd_pcm, PcmDeleter>;

class SoundCard : public MerlinTest {
protected:
    void SetUp() override
    {
        MerlinTest::SetUp();
        load("loglevel=3");
        ksim_clock_set_rate(20);
        ksim_dma_set_bounce(1);
    }
    void TearDown() override
    {
        ksim_dma_set_bounce(0);
        ksim_clock_set_rate(1);
        MerlinTest::TearDown();
    }
    Pcm open(int card, int device)
    {
        ksim_snd_pcm* s = nullptr;
        EXPECT_EQ(0, ksim_snd_pcm_open(card, device, KSIM_SND_CAPTURE, &s));
        return Pcm(s);
    }
    static int setup(ksim_snd_pcm* s, unsigned rate, unsigned period_bytes, unsigned buffer_bytes)
    {
        ksim_snd_hw_params p;
        ksim_snd_hw_any(&p);
        p.formats = kS16;
        ksim_snd_hw_set(&p.rate, rate);
        ksim_snd_hw_set(&p.channels, 2);
        ksim_snd_hw_set(&p.period_bytes, period_bytes);
        ksim_snd_hw_set(&p.buffer_bytes, buffer_bytes);
        return ksim_snd_pcm_hw_params(s, &p);
    }
};

TEST_F(SoundCard, ACaptureStreamReadsTheTone)
{
    testcard* c = plug(0x3A00);
    ASSERT_EQ(0, ksim_pci_probe_result(fn(c)));
    Pcm s = open(0, 0);
    ASSERT_TRUE(s);
    ASSERT_EQ(0, setup(s.get(), 48000, 8192, 32768));
    ASSERT_EQ(0, ksim_snd_pcm_prepare(s.get()));
    std::vector<uint8_t> data(24000 * 4);
    ASSERT_EQ(24000, ksim_snd_pcm_read(s.get(), data.data(), 24000, 5000));
    for (auto& ch : measureTone(data, 2, 2, 48000)) {
        EXPECT_NEAR(1000, ch.freqHz, 10);
        EXPECT_NEAR(-6, ch.levelDbfs, 0.5);
    }
}

} // namespace
