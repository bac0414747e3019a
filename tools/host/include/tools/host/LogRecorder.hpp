#pragma once

// A host log callback that keeps every line it receives.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace lumo::host {

struct LogLine {
    int level;
    std::string text;
};

class LogRecorder {
public:
    // The one recorder behind RecordHostLog (the host's callback has no user pointer).
    static LogRecorder& Instance();

    void Add(int level, const char* text);
    std::vector<LogLine> Lines() const;
    void Clear();
    // Lines whose text equals `text`.
    std::size_t Count(const std::string& text) const;
    // Waits until `done` holds for the lines or the time is up; its last answer.
    bool WaitFor(const std::function<bool(const std::vector<LogLine>&)>& done, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<LogLine> lines_;
};

}  // namespace lumo::host

extern "C" void lumo_host_record_log(int level, const char* text);
