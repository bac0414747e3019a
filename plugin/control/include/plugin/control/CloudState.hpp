#pragma once

// The instance state tree: the record that mirrors, member for member, the
// JSON tree a control client reads and changes. Three parts, in tree order:
// settings.wm (the user's settings, kept in the state file), vu.settings.wm
// (what the stage reports for display) and status (facts about the plug-in).
// Every control object owns one live tree, every control client a copy of
// what it was last sent. Member order is the order the writers emit.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/host/PluginVersion.hpp"

namespace quorvel {

// A flag that one thread reads without the control mutex while others write
// it under that mutex: the audio thread reads settings.wm.on to decide
// whether to watermark. Copies read and write it like a plain bool.
class SharedFlag {
public:
    SharedFlag(bool value = false) : value_(value) {}
    SharedFlag(const SharedFlag& other) : value_(other.Get()) {}
    SharedFlag& operator=(const SharedFlag& other) {
        Set(other.Get());
        return *this;
    }
    SharedFlag& operator=(bool value) {
        Set(value);
        return *this;
    }
    operator bool() const { return Get(); }
    bool Get() const { return value_.load(std::memory_order_acquire); }
    void Set(bool value) { value_.store(value, std::memory_order_release); }

private:
    std::atomic<bool> value_;
};

// The status of the watermarking. Stored values keep their number in memory
// and in every comparison; only the JSON form is the text.
enum class CloudWmStatus : int32_t {
    Off = 0,
    NoDLL = 1,
    InvalidLogin = 6,
    CreateFail = 7,
    Configure = 8,
    BadChannel = 9,
    Initialize = 10,
    Ready = 11,
    Running = 12,
    WMError = 13,
    SyncError = 14,
    NotUsed = 15,
    Underrun = 16,
    InvalidOutput = 17,
};

struct CloudWmStatusEntry {
    CloudWmStatus code;
    const char* identifier;  // the name on the variables description's scale
    const char* text;        // what the tree and the description show
};

// Every status, in ascending order of its code: the one table behind the
// tree's texts and the variables description's scale.
extern const CloudWmStatusEntry kCloudWmStatusTable[14];

// The text of a code; "" for a value outside the table.
const char* CloudWmStatusText(CloudWmStatus status);

// What the tree writers emit for a password: "" when empty, else the
// placeholder (U+2463 on both sides), never the password.
inline constexpr char kPasswordPlaceholder[] = "\xE2\x91\xA3password hidden\xE2\x91\xA3";

// settings.wm
struct CCloudSettings {
    SharedFlag on;
    std::string channelname;
    bool online_mode = false;
    std::string online_login;
    std::string online_passwd;

    bool operator==(const CCloudSettings& other) const {
        return on.Get() == other.on.Get() && channelname == other.channelname && online_mode == other.online_mode &&
               online_login == other.online_login && online_passwd == other.online_passwd;
    }
};

// vu.settings.wm.show: visibility flags of the user interface.
struct CCloudShow {
    bool online_select = true;
    bool login = true;
    bool password = true;
    bool channelname = true;
    bool online_mode = true;
};

// vu.settings.wm: written by the stage when the control base asks it to
// refresh its status.
struct CCloudView {
    bool online_possible = false;
    CloudWmStatus status = CloudWmStatus::Off;
    bool error = false;
    bool display_error = false;
    int64_t cur_id = 0;
    std::string cur_channel;
    std::vector<std::string> channels_name;
    bool showstatus = false;
    CCloudShow show;
};

// status
struct CCloudStatus {
    std::string version = kPluginVersion;
};

struct CCloudState {
    CCloudSettings settings;
    CCloudView vu;
    CCloudStatus status;
};

}  // namespace quorvel
