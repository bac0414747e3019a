/*
 * Collects what arrives through callbacks so that a test can compare it afterwards. Each callback
 * appends under the object's mutex and the readers return copies or results, so a test may look
 * while another thread still delivers. The session copies message text and samples during the
 * call, but keeps the user value as a bare pointer. The log capture stores its own logger in a
 * global slot and acts as that logger's sink; its lines can be searched in place or drained step
 * by step.
 */
#pragma once

// Shared by the stage's tests: a session that records what the embedder
// hands back, and the main logger's lines.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "EmbedderSessionBase.hpp"
#include "plugin/host/Logging.hpp"

namespace stage_test {

using quorvel::stage_baseline::EmbedderSessionBase;

// Keeps the events, and the output audio with the user value of each block.
class RecordingSession final : public EmbedderSessionBase {
public:
    struct Event {
        int type;
        int code;
        std::string message;
    };

    // Destroy has to run here, while the mutex, the vectors and the overrides still exist; by the
    // time the base destructor runs they are gone.
    ~RecordingSession() override { Destroy(); }

    void OnEvent(const QuorvelMedia::EmbedderEvent* event) override {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back({event->type, event->code, event->message != nullptr ? event->message : ""});
    }
    void OnData(const char* data, uint64_t bytes, const void* userValue) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto* samples = reinterpret_cast<const int32_t*>(data);
        // The bytes are read as 32-bit samples, so 1024 bytes append 256 values; a remainder below
        // four bytes is dropped.
        samples_.insert(samples_.end(), samples, samples + bytes / 4);
        blocks_.push_back({userValue, bytes});
    }

    std::vector<Event> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    bool HasEvent(int type, const std::string& message) {
        // Events() locks and returns a copy, so this method must not hold the non-recursive mutex
        // itself.
        for (const Event& e : Events()) {
            if (e.type == type && e.message == message) return true;
        }
        return false;
    }
    std::vector<int32_t> Samples() {
        std::lock_guard<std::mutex> lock(mutex_);
        return samples_;
    }
    struct Block {
        const void* userValue;
        uint64_t bytes;
    };
    std::vector<Block> Blocks() {
        std::lock_guard<std::mutex> lock(mutex_);
        return blocks_;
    }

private:
    std::mutex mutex_;
    std::vector<Event> events_;
    std::vector<int32_t> samples_;
    std::vector<Block> blocks_;
};

// Installs itself as the main logger (or the realtime one) for its lifetime
// and keeps "<LEVEL> <message>" lines.
class LogCapture final : public quorvel::LogSink {
public:
    explicit LogCapture(std::atomic<quorvel::Logger*>& slot = quorvel::g_main_logger) : logger_(quorvel::DEBUG, &slot) {
        // The sink is set before the slot is stored, so a line logged through the slot already
        // reaches Write.
        logger_.SetSinks({this});
        slot.store(&logger_);
    }
    void Write(const quorvel::LogRecord& record) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::string(quorvel::LogLevelName(record.GetLevel())) + " " +
                         std::string(record.MessageView()));
    }
    // Whether a line so far holds `text`.
    bool Has(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& line : lines_) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    int CountOf(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const std::string& line : lines_) n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapping with an empty vector clears the store, so the next Take returns only later
        // lines.
        std::vector<std::string> out;
        out.swap(lines_);
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
    quorvel::Logger logger_;
};

}  // namespace stage_test
