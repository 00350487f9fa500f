// A Gen2 card model for the audio tests, probed by the module, with its
// board's serial and the audio model behind its FPGA.
#ifndef MERLIN_GEN2_AUDIO_CARD_H
#define MERLIN_GEN2_AUDIO_CARD_H

#include "adv761x_model.h"
#include "fpga_audio.h"
#include "gen2audio.h"
#include "gen2card.h"
#include "shim.h"

#include <ksim/sim.h>

#include <functional>
#include <memory>
#include <string>

// harrier2's FPGA reporting both analog fitting bits (and so the decoder).
constexpr uint32_t kHarrier2Analog = 0x180000;

class Gen2AudioCard {
public:
    // Plugs a card of the model, unplugging the one before; null when the
    // module did not take it.
    // before runs on the model before the module probes the card.
    gen2card* plug(uint16_t device, uint32_t caps = 0, uint32_t version = 0,
                   std::function<void(gen2card*)> before = nullptr)
    {
        card_.reset();
        gen2card_options o{};
        o.device = device;
        o.irq = 11;
        o.serial = 4242;
        o.caps = caps;
        o.fpga_version = version;
        card_.reset(gen2card_create(&o));
        if (!card_)
            return nullptr;
        if (before)
            before(card_.get());
        ksim_pci_probe(gen2card_function(card_.get()));
        return ksim_pci_probe_result(gen2card_function(card_.get())) ? nullptr : card_.get();
    }
    void unplug() { card_.reset(); }
    gen2card* get() const { return card_.get(); }
    board* boardOf() const { return mt_board_of(ksim_pci_dev(gen2card_function(card_.get()))); }
    std::string serial() const
    {
        char s[32] = "";
        mt_board_serial(boardOf(), s, sizeof s);
        return s;
    }
    gen2audio* audio() const { return gen2card_audio(card_.get()); }
    // A linear-PCM source on a receiver (channel-status code 2: 48 kHz).
    void hdmiSource(const char* videoInput, uint8_t code = 2) const
    {
        adv761x_audio a{ 1, 0, 1, code };
        adv761x_model_set_audio(gen2card_receiver(card_.get(), videoInput), &a);
    }
    // Audio at 48 kHz on every SDI input.
    void sdiSource() const
    {
        for (const char* input : { "sdi-audio", "sdi-a-audio", "sdi-b-audio", "sdi4k-a-audio", "sdi4k-b-audio" })
            gen2audio_set_sdi(audio(), input, 1, 0);
    }

private:
    struct Deleter {
        void operator()(gen2card* c) const { gen2card_destroy(c); }
    };
    std::unique_ptr<gen2card, Deleter> card_;
};

#endif
