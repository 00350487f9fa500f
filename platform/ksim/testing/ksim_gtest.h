// A GoogleTest fixture for code running on ksim: a test fails on any fault
// ksim reported while it ran (sleeping in atomic context, inconsistent lock
// use, warnings, bad frees, stray MMIO).
#ifndef KSIM_GTEST_H
#define KSIM_GTEST_H

#include <gtest/gtest.h>
#include <ksim/sim.h>

#include <chrono>
#include <string>
#include <thread>

// Polls pred every millisecond for up to ms; whether it came true.
template <class Pred> bool waitFor(Pred pred, int ms = 5000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class KsimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ksim_reports_clear();
        ksim_fault_disarm();
        ksim_counts_get(&before_);
    }

    void TearDown() override
    {
        ksim_fault_disarm();
        EXPECT_EQ(0, ksim_reports()) << reports();
        ksim_reports_clear();
    }

    // Texts of the faults reported so far, one a line.
    static std::string reports()
    {
        std::string all;
        char buf[512];
        for (int i = 0; ksim_report_get(i, buf, sizeof buf) == 0; i++)
            all += std::string(buf) + "\n";
        return all;
    }

    // Takes the reports (a test that expects some), returning how many
    // contained the text.
    static int takeReports(const char* text)
    {
        int n = 0;
        char buf[512];
        for (int i = 0; ksim_report_get(i, buf, sizeof buf) == 0; i++)
            n += std::string(buf).find(text) != std::string::npos;
        ksim_reports_clear();
        return n;
    }

    // Differences of the resource counts against the start of the test.
    std::string leaks() const
    {
        ksim_counts now;
        ksim_counts_get(&now);
        char buf[1024];
        return ksim_counts_diff(&before_, &now, buf, sizeof buf) ? std::string(buf) : std::string();
    }

    // Whether a log line containing text was printed since index from.
    static bool logged(const char* text, int from = 0)
    {
        return ksim_printk_find(text, from) >= 0;
    }

    static std::string logLine(int index, int* level = nullptr)
    {
        char buf[1024];
        if (ksim_printk_get(index, level, buf, sizeof buf) != 0)
            return std::string();
        return buf;
    }

    ksim_counts before_{};
};

#endif
