// A board for the audio codec tests: the module's board record with a
// board io whose I2C transfers reach a simulated bus, and an FPGA whose
// registers are the FPGA audio model's. Whatever the codecs allocate must
// be freed by the end of each test.
#ifndef MERLIN_AUDIO_FIXTURE_H
#define MERLIN_AUDIO_FIXTURE_H

#include "fpga_audio.h"
#include "ksim_gtest.h"
#include "shim.h"

#include <ksim/hw/i2c.h>
#include <merlin/acodec.h>
#include <merlin/board.h>
#include <merlin/fpga.h>
#include <merlin/grab_io.h>
#include <merlin/log.h>
#include <merlin/os.h>

#include <cerrno>
#include <string>

class AudioBoard : public KsimTest {
protected:
    void SetUp() override
    {
        KsimTest::SetUp();
        current_ = this;
        logLevel_ = kslcom_log_level;
        bus_ = ksim_i2c_bus_new("audio test");
        fpgaModel_ = fpga_audio_new(0);
        board_ = mt_fake_board(nullptr);
        ioType_.name = "AUDIOTEST";
        ioType_.i2c_access = i2c;
        io_.type = &ioType_;
        io_.board = board_;
        board_->io = &io_;
        board_->fpga = fpga_default_create(nullptr, FPGA_CLOCK_HZ, fpga_access_simple_create(&kFpgaAccess));
        ksim_counts_get(&before_);
    }
    void TearDown() override
    {
        EXPECT_EQ("", leaks()) << "left behind by the codecs";
        kslcom_log_level = logLevel_;
        fpga_delete(board_->fpga);
        board_->fpga = nullptr;
        board_->io = nullptr;
        mt_fake_board_free(board_);
        fpga_audio_free(fpgaModel_);
        ksim_i2c_bus_free(bus_);
        current_ = nullptr;
        KsimTest::TearDown();
    }

    // Level-6 lines of the chip drivers printed too.
    static void verbose() { kslcom_log_level = 6; }

    static int i2c(grab_io* io, uint8_t device, uint8_t reg, uint8_t* buffer, uint32_t count, int read)
    {
        current_->i2cTransfers_++;
        return ksim_i2c_xfer(current_->bus_, device, reg, buffer, count, read) ? -EIO : 0;
    }
    static int fpgaReadb(fpga*, board*, uint32_t reg)
    {
        if (current_->fpgaReadFails_)
            return -EIO;
        return fpga_audio_read(current_->fpgaModel_, reg);
    }
    static int fpgaWriteb(fpga*, board*, uint32_t reg, uint8_t value)
    {
        fpga_audio_write(current_->fpgaModel_, reg, value);
        return 0;
    }
    static constexpr fpga_access_type kFpgaAccess = { fpgaReadb, nullptr, fpgaWriteb, nullptr };

    static inline AudioBoard* current_ = nullptr;
    int logLevel_ = 2;
    ksim_i2c_bus* bus_ = nullptr;
    fpga_audio_model* fpgaModel_ = nullptr;
    board* board_ = nullptr;
    grab_io_type ioType_{};
    grab_io io_{};
    long i2cTransfers_ = 0;
    bool fpgaReadFails_ = false;
};

// Frees a codec io at the end of a scope.
struct IoDeleter {
    void operator()(acodec_io* io) const { acodec_io_free(io); }
};

#endif
