#pragma once
#include <chrono>
#include <filesystem>
#include <functional>

namespace mirvo::test {

// Polls `pred` until it holds or `timeout` passes, dispatching the thread-default
// main context in between so in-process GTK/GIO work keeps moving.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds timeout);

}  // namespace mirvo::test
