#pragma once

// The plug-in's side of the host's service table: one HostServices object per
// instance makes an adapter per registration (timer, manual event, file-system
// watch, file reader). The host calls a fixed C callback per kind (the
// trampolines), which finds the adapter through the user pointer and runs its
// handler in the instance's log context. No exception returns into the host:
// the trampoline logs it at ERROR and the adapter stays registered.
//
// Destroying an adapter calls the host's destroy entry; the host guarantees
// that no callback runs after that entry has returned, and only then is the
// handler destroyed. Adapters must be destroyed before the HostServices that
// made them: their handlers read its label at every call.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "plugin/host/PluginAbi.hpp"

namespace quorvel {

class HostServices;

class HostTimer {
public:
    using Handler = std::function<void()>;
    HostTimer(Handler handler, const HostServiceTable* table) : handler_(std::move(handler)), table_(table) {}
    virtual ~HostTimer();
    // The host's start entry with the interval (the plug-in passes 10).
    virtual void Start(int interval);
    // The host's query entry; false when the host has none.
    virtual bool Query();
    virtual void OnTimer();
    void* Handle() const { return handle_; }

    HostTimer(const HostTimer&) = delete;
    HostTimer& operator=(const HostTimer&) = delete;

private:
    friend class HostServices;
    Handler handler_;
    const HostServiceTable* table_;
    void* handle_ = nullptr;
};

class HostManualEvent {
public:
    using Handler = std::function<void()>;
    HostManualEvent(Handler handler, const HostServiceTable* table) : handler_(std::move(handler)), table_(table) {}
    virtual ~HostManualEvent();
    // Each signal makes the host call the handler once, later, on its thread.
    virtual void Signal();
    virtual bool Query();
    virtual void OnSignal();
    void* Handle() const { return handle_; }

    HostManualEvent(const HostManualEvent&) = delete;
    HostManualEvent& operator=(const HostManualEvent&) = delete;

private:
    friend class HostServices;
    Handler handler_;
    const HostServiceTable* table_;
    void* handle_ = nullptr;
};

class HostFileWatch {
public:
    using Handler = std::function<void(int event, const std::filesystem::path& path)>;
    HostFileWatch(std::filesystem::path path, bool recursive, Handler handler, const HostServiceTable* table);
    virtual ~HostFileWatch();
    // Called with the host's event code and the path it reports.
    virtual void OnChange(int event, const std::filesystem::path& path);
    const std::filesystem::path& Path() const { return path_; }
    bool Recursive() const { return recursive_; }
    void* Handle() const { return handle_; }

    HostFileWatch(const HostFileWatch&) = delete;
    HostFileWatch& operator=(const HostFileWatch&) = delete;

private:
    friend class HostServices;
    std::filesystem::path path_;
    bool recursive_;
    Handler handler_;
    const HostServiceTable* table_;
    void* handle_ = nullptr;
    std::string path_text_;  // what the host is given
};

// Asynchronous whole-file reads through the host. Each read's handler runs
// once, on a host thread, in the instance's log context; reads the host has
// not answered when the reader is destroyed are released without a call.
class HostFileRead {
public:
    using Handler = std::function<void(bool ok, std::string_view data, std::string_view error)>;
    HostFileRead(const HostServices& services, const HostServiceTable* table, void* handle);
    ~HostFileRead();
    // A host without a reader calls the handler at once with false, an
    // empty text and "unsupported host".
    void Read(const std::filesystem::path& path, Handler handler);
    void* Handle() const { return handle_; }

    HostFileRead(const HostFileRead&) = delete;
    HostFileRead& operator=(const HostFileRead&) = delete;

    struct Pending;

private:
    friend void ForgetRead(HostFileRead* reader, Pending* pending);
    const HostServices& services_;
    const HostServiceTable* table_;
    void* handle_;
    std::mutex mutex_;
    std::unordered_set<Pending*> pending_;
};

class HostServices {
public:
    // The table and the context belong to the host; the label is the
    // instance's log label, copied.
    HostServices(const HostServiceTable* table, void* context, std::string label);
    virtual ~HostServices();

    // Registers at once; the timer is returned also when the host gave no handle.
    virtual std::unique_ptr<HostTimer> CreateTimer(HostTimer::Handler handler, uint8_t flag);
    virtual std::unique_ptr<HostManualEvent> CreateManualEvent(HostManualEvent::Handler handler);
    // None when the host offers no watch or refuses this one.
    virtual std::unique_ptr<HostFileWatch> CreateFileWatch(const std::filesystem::path& path, bool recursive,
                                                           HostFileWatch::Handler handler);
    virtual std::unique_ptr<HostFileRead> CreateFileRead();

    const std::string& Label() const { return label_; }
    const HostServiceTable* Table() const { return table_; }

    HostServices(const HostServices&) = delete;
    HostServices& operator=(const HostServices&) = delete;

private:
    const HostServiceTable* table_;
    void* context_;
    std::string label_;
};

}  // namespace quorvel
