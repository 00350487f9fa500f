// Small helpers shared by the inventory tests.
#pragma once

#include <sysinfo.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using Ids = std::vector<std::string>;

template <typename T> Ids ids(const T& list)
{
    Ids out;
    for (const auto& item : list)
        out.push_back(item ? item->id : "(empty)");
    return out;
}

template <typename T> Ids names(const T& list)
{
    Ids out;
    for (const auto& item : list)
        out.push_back(item->name);
    return out;
}

inline void put(const std::string& key, const std::string& value)
{
    ASSERT_EQ(sysinfo_set_string(key.c_str(), value.c_str()), 1) << key;
}

// Runs fn with standard error captured (the log goes there in tests).
inline std::string logOf(const std::function<void()>& fn)
{
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}
