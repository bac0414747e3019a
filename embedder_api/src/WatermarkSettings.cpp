#include "embedder_api/WatermarkSettings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>

#include <json/json.h>

#include "support/Exception.hpp"
#include "support/LocaleFreeJson.hpp"

namespace QuorvelMedia {

std::int32_t ChannelEntry::SetTimecode(std::int64_t timecode, bool check) {
    if (check && timecode < startTimecode_) return kTimecodeBackwards;
    startTimecode_ = timecode;
    return 0;
}

std::optional<ChannelEntry> ChannelStore::Find(const std::string& name) const {
    for (const ChannelEntry& entry : entries_) {
        if (entry.GetName() == name) return entry;
    }
    return std::nullopt;
}

EmbedderSettings DemonstrationSettings() {
    EmbedderSettings settings;
    settings.layer.layerConfiguration = 10;
    settings.layer.watermarkKey = kDemonstrationKey;
    settings.layer.quality = 7.0f;
    settings.layer.pamType = 0;
    settings.layer.pilotToneStrength = 0.0f;
    settings.layer.phoneSpeechDetection = true;
    settings.layer.lowBandEdge = -1;
    settings.layer.highBandEdge = -1;
    settings.layer.passThrough = false;
    settings.channels.emplace_back("demo", 1, 0, 0);
    settings.demonstration = true;
    return settings;
}

namespace {

[[noreturn]] void Refuse(const std::string& reason) { AL::Exception().Throw(reason); }

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

bool IsInteger(const Json::Value& v) { return v.type() == Json::intValue || v.type() == Json::uintValue; }

// `what` names the value in the reason, quotes included.
std::int64_t ReadInteger(const Json::Value& v, const std::string& what, std::int64_t low, std::int64_t high) {
    if (!IsInteger(v)) Refuse(what + " must be an integer");
    if (v.type() == Json::uintValue && v.asLargestUInt() > static_cast<Json::LargestUInt>(high)) {
        Refuse(what + " is out of range");
    }
    const std::int64_t value = v.type() == Json::uintValue ? static_cast<std::int64_t>(v.asLargestUInt())
                                                           : static_cast<std::int64_t>(v.asLargestInt());
    if (value < low || value > high) Refuse(what + " is out of range");
    return value;
}

std::int32_t ReadInt32(const Json::Value& v, const std::string& name) {
    return static_cast<std::int32_t>(ReadInteger(v, Quoted(name), std::numeric_limits<std::int32_t>::min(),
                                                 std::numeric_limits<std::int32_t>::max()));
}

float ReadFloat(const Json::Value& v, const std::string& name) {
    if (!v.isNumeric() || v.isBool()) Refuse(Quoted(name) + " must be a number");
    const double value = v.asDouble();
    if (!std::isfinite(value) || std::fabs(value) > std::numeric_limits<float>::max()) {
        Refuse(Quoted(name) + " is out of range");
    }
    return static_cast<float>(value);
}

bool ReadBool(const Json::Value& v, const std::string& name) {
    if (!v.isBool()) Refuse(Quoted(name) + " must be true or false");
    return v.asBool();
}

ChannelEntry ReadChannel(const Json::Value& v, std::size_t index) {
    const std::string where = "channel " + std::to_string(index + 1) + ": ";
    if (!v.isObject()) Refuse(where + "must be an object");
    for (const std::string& member : v.getMemberNames()) {
        if (member != "name" && member != "identifier" && member != "startTimecode") {
            Refuse(where + "unknown member " + Quoted(member));
        }
    }
    for (const char* required : {"name", "identifier", "startTimecode"}) {
        if (!v.isMember(required)) Refuse(where + "missing " + Quoted(required));
    }
    if (!v["name"].isString()) Refuse(where + Quoted("name") + " must be a text");
    const std::string name = v["name"].asString();
    if (name.empty()) Refuse(where + "empty name");
    // Channel names become part of report file names.
    if (name.find('/') != std::string::npos) Refuse(where + "name " + Quoted(name) + " holds \"/\"");
    if (name.find('\0') != std::string::npos) Refuse(where + "name holds a NUL character");
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const std::int64_t identifier = ReadInteger(v["identifier"], where + Quoted("identifier"), 0, kMax);
    const std::int64_t start = ReadInteger(v["startTimecode"], where + Quoted("startTimecode"), 0, kMax);
    return ChannelEntry(name, identifier, start, 0);
}

}  // namespace

EmbedderSettings ParseEmbedderSettings(const std::string& text) {
    Json::Value root;
    std::string errors;
    bool parsed = false;
    try {
        parsed = AL::Detail::ParseJson(text, root, errors);
    } catch (const Json::Exception& e) {
        errors = e.what();
    }
    if (!parsed) Refuse("not JSON: " + errors);
    if (!root.isObject()) Refuse("not a JSON object");
    // The reader stops after the root value; anything but space after it is
    // a damaged file.
    for (std::size_t i = static_cast<std::size_t>(root.getOffsetLimit()); i < text.size(); ++i) {
        if (!std::isspace(static_cast<unsigned char>(text[i]))) Refuse("text after the JSON object");
    }

    EmbedderSettings settings;
    WatermarkLayerConfiguration& layer = settings.layer;
    bool channelsSeen = false;
    for (const std::string& name : root.getMemberNames()) {
        const Json::Value& v = root[name];
        if (name == "layerConfiguration") {
            layer.layerConfiguration = ReadInt32(v, name);
        } else if (name == "watermarkKey") {
            layer.watermarkKey = ReadInt32(v, name);
        } else if (name == "quality") {
            layer.quality = ReadFloat(v, name);
        } else if (name == "pamType") {
            layer.pamType = ReadInt32(v, name);
        } else if (name == "pilotToneStrength") {
            layer.pilotToneStrength = ReadFloat(v, name);
        } else if (name == "phoneSpeechDetection") {
            layer.phoneSpeechDetection = ReadBool(v, name);
        } else if (name == "lowBandEdge") {
            layer.lowBandEdge = ReadInt32(v, name);
        } else if (name == "highBandEdge") {
            layer.highBandEdge = ReadInt32(v, name);
        } else if (name == "passThrough") {
            layer.passThrough = ReadBool(v, name);
        } else if (name == "channels") {
            if (!v.isArray()) Refuse(Quoted(name) + " must be a list");
            channelsSeen = true;
            std::set<std::string> names;
            for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
                ChannelEntry entry = ReadChannel(v[i], i);
                if (!names.insert(entry.GetName()).second) {
                    Refuse("channel " + std::to_string(i + 1) + ": name " + Quoted(entry.GetName()) + " repeated");
                }
                settings.channels.push_back(std::move(entry));
            }
        } else {
            Refuse("unknown member " + Quoted(name));
        }
    }
    if (!channelsSeen || settings.channels.empty()) Refuse("no channel");
    return settings;
}

namespace {

std::string ReadSettingsFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Refuse(std::strerror(errno));
    std::string text;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        Refuse(std::strerror(EISDIR));
    }
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            Refuse(std::strerror(error));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kMaxSettingsFileBytes) {
            ::close(fd);
            Refuse("larger than " + std::to_string(kMaxSettingsFileBytes) + " bytes");
        }
    }
    ::close(fd);
    return text;
}

}  // namespace

EmbedderSettings LoadEmbedderSettings() {
    const char* path = std::getenv(kSettingsVariable);
    if (path == nullptr || *path == '\0') return DemonstrationSettings();
    const std::string name = path;
    try {
        return ParseEmbedderSettings(ReadSettingsFile(name));
    } catch (const AL::Exception& e) {
        Refuse("Unable to read embedder settings " + name + ": " + e.GetMessage());
    }
}

}  // namespace QuorvelMedia
