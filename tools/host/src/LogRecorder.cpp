/*
 * Collects log lines in one process-wide list, which the C callback at the end fills through Add.
 * One mutex guards the list, and each added line wakes the waiters, so that WaitFor sleeps until
 * its condition holds or the time is up.
 */
#include "tools/host/LogRecorder.hpp"

#include <algorithm>

namespace lumo::host {

LogRecorder& LogRecorder::Instance() {
    static LogRecorder recorder;
    return recorder;
}

void LogRecorder::Add(int level, const char* text) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({level, text != nullptr ? text : ""});
    }
    changed_.notify_all();
}

std::vector<LogLine> LogRecorder::Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

void LogRecorder::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

std::size_t LogRecorder::Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const LogLine& line) { return line.text == text; }));
}

bool LogRecorder::WaitFor(const std::function<bool(const std::vector<LogLine>&)>& done,
                          std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition runs with the mutex held, so it must judge the list it is given and not call
    // the recorder.
    return changed_.wait_for(lock, timeout, [&] { return done(lines_); });
}

}  // namespace lumo::host

extern "C" void lumo_host_record_log(int level, const char* text) {
    lumo::host::LogRecorder::Instance().Add(level, text);
}
