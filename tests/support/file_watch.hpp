#pragma once
// Waiting for another process or thread to write files, without polling on a timer.

#include <chrono>
#include <filesystem>
#include <functional>

namespace varnok::test {

// Waits until ready() holds. ready() is checked at once and again after every change to an
// entry of dir (created, written, renamed, removed), for at most `limit` in all; true when it
// held. dir must exist.
bool waitForChange(const std::filesystem::path& dir, const std::function<bool()>& ready,
                   std::chrono::milliseconds limit);

} // namespace varnok::test
