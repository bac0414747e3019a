/*
 * Supplies the settings a job runs with, from a JSON file named by an environment variable or,
 * without one, from built-in demonstration values. The file is read with a size limit, parsed, and
 * checked for structure the reader would let pass, then for member names, and last for values.
 * Limits depend on the layer, so the layer configuration is settled before the values that rely on
 * it. Any refusal is an exception with a reason, to which the loader adds the file name; no partly
 * filled settings are returned.
 */
#include "embedder_api/WatermarkSettings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale>
#include <set>
#include <sstream>

#include <json/json.h>

#include "embedder_api/LayerProfiles.hpp"
#include "engine/LayerConfig.hpp"
#include "support/Exception.hpp"
#include "support/LocaleFreeJson.hpp"

namespace QuorvelMedia {

std::int32_t ChannelEntry::SetTimecode(std::int64_t timecode, bool check) {
    // An equal time code is accepted. On refusal the old value stays; with check off the time may
    // also go backwards.
    if (check && timecode < startTimecode_) return kTimecodeBackwards;
    startTimecode_ = timecode;
    return 0;
}

// Returns a copy of the first entry with this name, so the caller may change it without touching
// the store.
std::optional<ChannelEntry> ChannelStore::Find(const std::string& name) const {
    for (const ChannelEntry& entry : entries_) {
        if (entry.GetName() == name) return entry;
    }
    return std::nullopt;
}

// These values bypass ParseEmbedderSettings, so a change here is not checked against the limits
// applied to a file.
EmbedderSettings DemonstrationSettings() {
    EmbedderSettings settings;
    settings.layer.layerConfiguration = 10;
    settings.layer.watermarkKey = kDemonstrationKey;
    settings.layer.quality = 7.0f;
    settings.layer.pamType = 0;
    settings.layer.pilotToneStrength = 0.0f;
    settings.layer.phoneSpeechDetection = true;
    // -1 leaves the edge to the layer's default.
    settings.layer.lowBandEdge = -1;
    settings.layer.highBandEdge = -1;
    settings.layer.passThrough = false;
    settings.channels.emplace_back("demo", 1, 0, 0);
    // Makes the embedder send its demonstration notice at each initialization.
    settings.demonstration = true;
    return settings;
}

namespace {

// Used for the layout check below; the settings file has no member for a rate.
constexpr float kSampleRate = 48000.0f;
// The engine refuses a band narrower than two spectral bins of its
// 1024-sample frame.
constexpr double kMinBandWidthHz = 2.0 * 48000.0 / 1024.0;

// Does not return, so code after a failed test may rely on the value being good.
[[noreturn]] void Refuse(const std::string& reason) { AL::Exception().Throw(reason); }

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

// Numbers in reasons, with "." whatever the process locale.
std::string NumberText(double value) {
    std::ostringstream out;
    // Another locale could write 93,75 for 93.75 or group the digits.
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

std::string JsonText(const Json::Value& v) {
    if (v.isNumeric() && !v.isBool()) {
        // Whole numbers are written in full. Through the stream, with its six digits, 1234567
        // would read 1.23457e+06 and the reason would not show what the file holds.
        if (v.isInt64()) return std::to_string(v.asInt64());
        if (v.isUInt64()) return std::to_string(v.asUInt64());
        return NumberText(v.asDouble());
    }
    Json::StreamWriterBuilder builder;
    // No indentation keeps the value on one line inside the reason.
    builder["indentation"] = "";
    return Json::writeString(builder, v);
}

// ------------------------------------------------- strict JSON structure

int LineAt(const std::string& text, std::size_t offset) {
    int line = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') ++line;
    }
    return line;
}

// The reader takes comments and keeps the last of two equal member names;
// a settings file must have neither. Runs on a text the reader parsed, so
// the structure is sound: a "/" outside a string can only open a comment.
void CheckNoCommentsOrDuplicates(const std::string& text) {
    // One frame per open object or array. expectKey is true where the next string is a member
    // name, that is after "{" or after a comma in an object.
    struct Frame {
        bool object = false;
        bool expectKey = false;
        std::set<std::string> keys;
    };
    // The top frame is the innermost container, so equal names in different objects do not clash.
    std::vector<Frame> stack;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            // Strings are skipped as a whole, so braces, commas and slashes in them have no
            // effect. A backslash skips two bytes, so an escaped quote does not end the string.
            const std::size_t start = i++;
            while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
            ++i;
            // In {"a":"b","a":1} the first "a" is stored, "b" is passed over as a value, the comma
            // asks for a name again, and the second "a" is refused.
            if (!stack.empty() && stack.back().object && stack.back().expectKey) {
                // The reader decodes the escapes, so "a" and "\u0061" meet.
                Json::Value key;
                std::string errors;
                // The piece includes both quotes, so it is a JSON text of its own.
                AL::Detail::ParseJson(text.substr(start, i - start), key, errors);
                if (!stack.back().keys.insert(key.asString()).second) {
                    Refuse("member " + Quoted(key.asString()) + " given twice (line " +
                           std::to_string(LineAt(text, start)) + ")");
                }
                stack.back().expectKey = false;
            }
            // i already stands behind the closing quote; the step at the end of the loop would
            // skip a byte.
            continue;
        }
        if (c == '/') Refuse("comments are not allowed (line " + std::to_string(LineAt(text, i)) + ")");
        if (c == '{' || c == '[') {
            // An array's frame keeps expectKey false. A comma within it then finds the array on
            // top and does not ask the outer object for a name.
            stack.push_back(Frame{c == '{', c == '{', {}});
        } else if ((c == '}' || c == ']') && !stack.empty()) {
            stack.pop_back();
        } else if (c == ',' && !stack.empty() && stack.back().object) {
            stack.back().expectKey = true;
        }
        ++i;
    }
}

// ------------------------------------------------------------ members

bool IsInteger(const Json::Value& v) { return v.type() == Json::intValue || v.type() == Json::uintValue; }

// `what` names the value in the reason, quotes included; `allowed` says what
// the value may be.
std::int64_t ReadInteger(const Json::Value& v, const std::string& what, std::int64_t low, std::int64_t high,
                         const std::string& allowed) {
    // Decides by the stored type, so a number written as 10.0 is refused although its value is
    // whole.
    if (!IsInteger(v)) Refuse(what + " must be an integer (" + allowed + "), not " + JsonText(v));
    // An unsigned value is compared with high before it is cast. 18446744073709551615 would become
    // -1 as a signed number and pass where low is -1. This needs high to be zero or more.
    const bool fits = v.type() == Json::uintValue ? v.asLargestUInt() <= static_cast<Json::LargestUInt>(high) &&
                                                        static_cast<std::int64_t>(v.asLargestUInt()) >= low
                                                  : v.asLargestInt() >= low && v.asLargestInt() <= high;
    if (!fits) Refuse(what + " must be " + allowed + ", not " + JsonText(v));
    return v.type() == Json::uintValue ? static_cast<std::int64_t>(v.asLargestUInt())
                                       : static_cast<std::int64_t>(v.asLargestInt());
}

std::string RangeText(std::int64_t low, std::int64_t high) {
    return "from " + std::to_string(low) + " to " + std::to_string(high);
}

double ReadNumber(const Json::Value& v, const std::string& name, double low, double high) {
    const std::string allowed = "from " + NumberText(low) + " to " + NumberText(high);
    // The type test comes first, as asDouble also converts other types, such as booleans.
    if (!v.isNumeric() || v.isBool()) Refuse(Quoted(name) + " must be a number " + allowed + ", not " + JsonText(v));
    const double value = v.asDouble();
    // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
    if (!(value >= low && value <= high)) Refuse(Quoted(name) + " must be " + allowed + ", not " + JsonText(v));
    return value;
}

bool ReadBool(const Json::Value& v, const std::string& name) {
    // Numbers such as 0 and 1 are not taken as booleans.
    if (!v.isBool()) Refuse(Quoted(name) + " must be true or false, not " + JsonText(v));
    return v.asBool();
}

// What a layer configuration allows. Start time codes are held to what the
// layer's time-code payload carries, the range the engine itself checks a
// job's first time code against.
struct LayerLimits {
    int defaultLow = 0;   // Hz, the band an edge of -1 takes
    int defaultHigh = 0;  // Hz
    int highestEdge = 0;  // Hz
    int identifierBits = 0;
    int timecodeBits = 0;
};

LayerLimits LimitsOf(std::int32_t layerConfiguration) {
    LayerLimits limits;
    if (layerConfiguration == 10) {
        limits = {1969, 5015, 6000, 0, 0};
    } else {
        // Serves configuration 18, since the parser has turned away the rest before calling.
        limits = {1969, 4078, 12000, 0, 0};
    }
    // Replaces the two zeros above with the bit counts of the layer's payload, from which
    // ReadChannel derives its ranges.
    GetProfilePayloadSizes(layerConfiguration, -1, limits.identifierBits, limits.timecodeBits);
    return limits;
}

ChannelEntry ReadChannel(const Json::Value& v, std::size_t index, std::int32_t layerConfiguration,
                         const LayerLimits& limits) {
    // The index counts from 0, the reason from 1, so the first entry is "channel 1".
    const std::string where = "channel " + std::to_string(index + 1) + ": ";
    if (!v.isObject()) Refuse(where + "must be an object");
    // Unknown members are looked for before missing ones, so a misspelt name is reported as
    // written and not as a member left out.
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
    const std::string layer = " for layerConfiguration " + std::to_string(layerConfiguration);
    // The highest number that fits the bits: 8 bits would give 255. The shift is done in 64 bits
    // because a 32-bit one would overflow from 31 bits on.
    const std::int64_t highestIdentifier = (std::int64_t{1} << limits.identifierBits) - 1;
    const std::int64_t identifier = ReadInteger(v["identifier"], where + Quoted("identifier"), 0, highestIdentifier,
                                                RangeText(0, highestIdentifier) + layer);
    const std::int64_t lastTimecode = (std::int64_t{1} << limits.timecodeBits) - 1;
    const std::int64_t start = ReadInteger(v["startTimecode"], where + Quoted("startTimecode"), 0, lastTimecode,
                                           RangeText(0, lastTimecode) + layer);
    return ChannelEntry(name, identifier, start, 0);
}

// Must list each member the parser reads, or a file that uses it is refused as unknown. The set is
// built on first use.
const std::set<std::string>& KnownMembers() {
    static const std::set<std::string> names = {
        "layerConfiguration",   "watermarkKey", "quality",      "pamType",     "pilotToneStrength",
        "phoneSpeechDetection", "lowBandEdge",  "highBandEdge", "passThrough", "channels"};
    return names;
}

// An absent member and a written -1 give the same result. The default in Hz serves the reason text
// alone; the caller works out the real edge.
std::int32_t ReadBandEdge(const Json::Value& root, const char* name, int defaultHz, int highestHz) {
    if (!root.isMember(name)) return -1;
    const std::string allowed =
        "-1 (the layer's " + std::to_string(defaultHz) + " Hz) or " + RangeText(0, highestHz) + " Hz";
    const std::int64_t value = ReadInteger(root[name], Quoted(name), -1, highestHz, allowed);
    return static_cast<std::int32_t>(value);
}

}  // namespace

EmbedderSettings ParseEmbedderSettings(const std::string& text) {
    Json::Value root;
    std::string errors;
    bool parsed = false;
    // The JSON library can throw instead of returning false, for example on nesting that is too
    // deep. Both ways end in the same refusal.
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
        // The cast is needed: isspace is undefined for negative char values, which bytes above
        // 0x7F can give.
        if (!std::isspace(static_cast<unsigned char>(text[i]))) Refuse("text after the JSON object");
    }
    // Runs after the parse, since its scan relies on sound JSON.
    CheckNoCommentsOrDuplicates(text);
    for (const std::string& name : root.getMemberNames()) {
        if (KnownMembers().count(name) == 0) Refuse("unknown member " + Quoted(name));
    }
    // These have no default. Checking them here means the lookups below find a value.
    for (const char* required : {"layerConfiguration", "watermarkKey", "quality", "channels"}) {
        if (!root.isMember(required)) Refuse("missing " + Quoted(required));
    }

    // Every value is checked against what the engine takes here, so that a
    // job never fails later on a setting.
    EmbedderSettings settings;
    WatermarkLayerConfiguration& layer = settings.layer;
    const Json::Value& configuration = root["layerConfiguration"];
    // 13 lies within the range tested next, so it is caught early to give its own reason. The type
    // test comes first because asLargestInt throws on a text or list.
    if (IsInteger(configuration) && configuration.asLargestInt() == 13) {
        Refuse(
            "\"layerConfiguration\" must be 10 or 18, not 13 (13 needs an identifier type, which the "
            "embedders do not set)");
    }
    layer.layerConfiguration =
        static_cast<std::int32_t>(ReadInteger(configuration, Quoted("layerConfiguration"), 10, 18, "10 or 18"));
    // The range above still lets 11 to 17 through; this leaves the two supported values.
    if (layer.layerConfiguration != 10 && layer.layerConfiguration != 18) {
        Refuse("\"layerConfiguration\" must be 10 or 18, not " + JsonText(configuration));
    }
    // Needs the checked layer, and gives the limits for band edges, identifiers and time codes.
    const LayerLimits limits = LimitsOf(layer.layerConfiguration);

    layer.watermarkKey = static_cast<std::int32_t>(ReadInteger(root["watermarkKey"], Quoted("watermarkKey"), 0,
                                                               std::numeric_limits<std::int32_t>::max(),
                                                               RangeText(0, std::numeric_limits<std::int32_t>::max())));
    // The engine takes 0 to 12, but the layer's layout holds only from 5.
    layer.quality = static_cast<float>(ReadNumber(root["quality"], "quality", 5.0, 12.0));
    // Members the engine has a default for take it when left out.
    layer.pamType = 0;
    if (root.isMember("pamType")) {
        layer.pamType = static_cast<std::int32_t>(ReadInteger(root["pamType"], Quoted("pamType"), 0, 2, "0, 1 or 2"));
    }
    layer.pilotToneStrength = 0.0f;
    if (root.isMember("pilotToneStrength")) {
        layer.pilotToneStrength =
            static_cast<float>(ReadNumber(root["pilotToneStrength"], "pilotToneStrength", 0.0, 1.0));
    }
    layer.phoneSpeechDetection = true;
    if (root.isMember("phoneSpeechDetection")) {
        layer.phoneSpeechDetection = ReadBool(root["phoneSpeechDetection"], "phoneSpeechDetection");
    }
    layer.passThrough = false;
    if (root.isMember("passThrough")) layer.passThrough = ReadBool(root["passThrough"], "passThrough");
    layer.lowBandEdge = ReadBandEdge(root, "lowBandEdge", limits.defaultLow, limits.highestEdge);
    layer.highBandEdge = ReadBandEdge(root, "highBandEdge", limits.defaultHigh, limits.highestEdge);
    // The edges as they will be used. The settings themselves keep -1 for a default edge.
    const int low = layer.lowBandEdge == -1 ? limits.defaultLow : layer.lowBandEdge;
    const int high = layer.highBandEdge == -1 ? limits.defaultHigh : layer.highBandEdge;
    // On layer 10 a high edge of 2000 with the default low edge of 1969 leaves 31 Hz, less than
    // 93.75, and is refused. Edges in the wrong order give a negative width and fail here too.
    if (high - low < kMinBandWidthHz) {
        Refuse("the band from \"lowBandEdge\" " + std::to_string(low) + " Hz to \"highBandEdge\" " +
               std::to_string(high) + " Hz must be at least " + NumberText(kMinBandWidthHz) + " Hz wide");
    }
    // The same layout check the engine makes when a job starts.
    AudioWM::ConfigParams config;
    // The resolved edges are passed, since -1 is no frequency the layout could be built from.
    const std::int32_t built =
        layer.layerConfiguration == 10
            ? config.BuildLayer10(kSampleRate, static_cast<float>(low), static_cast<float>(high))
            : config.BuildLayer18(kSampleRate, static_cast<float>(low), static_cast<float>(high));
    // Quality, pilot strength and preset must be set before the consistency check, or it would
    // judge other values than those the job uses.
    config.SetQuality(layer.quality);
    config.SetPilotStrength(layer.pilotToneStrength);
    config.SetMaskingPreset(layer.pamType);
    if (built != 0 || config.UpdateAndCheckSettingsConsistency() != 0) {
        Refuse("\"quality\", \"lowBandEdge\" and \"highBandEdge\" do not form a layout the layer can mark");
    }

    const Json::Value& channels = root["channels"];
    if (!channels.isArray()) Refuse("\"channels\" must be a list");
    std::set<std::string> names;
    for (Json::ArrayIndex i = 0; i < channels.size(); ++i) {
        ChannelEntry entry = ReadChannel(channels[i], i, layer.layerConfiguration, limits);
        // Lookups stop at the first match, so a second channel of the same name could not be
        // reached.
        if (!names.insert(entry.GetName()).second) {
            Refuse("channel " + std::to_string(i + 1) + ": name " + Quoted(entry.GetName()) + " repeated");
        }
        settings.channels.push_back(std::move(entry));
    }
    // An embedder needs a channel to mark with; an empty list is refused here, after the entries
    // have been read.
    if (settings.channels.empty()) Refuse("no channel");
    return settings;
}

namespace {

// Returns the file's bytes unchanged, and closes the descriptor on each way out after the open
// succeeds.
std::string ReadSettingsFile(const std::string& path) {
    // Anything but a regular file is refused before it is opened, and the
    // open cannot block: a FIFO would wait for a writer for good. Links are
    // followed (the name may be a link the user chose, or a descriptor's
    // /proc/self/fd entry).
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) Refuse(std::strerror(errno));
    if (!S_ISREG(info.st_mode)) Refuse("not a regular file");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) Refuse(std::strerror(errno));
    // The name may have been replaced between the two looks.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        Refuse("not a regular file");
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        // A signal arrived before data did; the read is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            Refuse(std::strerror(error));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Tested after each block, so a huge file, or one growing while it is read, is given up at
        // most one 8192-byte block past the limit.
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
    // An empty variable counts as unset. A file that is named but bad is an error and does not
    // fall back to the demonstration values.
    if (path == nullptr || *path == '\0') return DemonstrationSettings();
    // Copied because a later change to the environment may invalidate the pointer from getenv.
    const std::string name = path;
    try {
        return ParseEmbedderSettings(ReadSettingsFile(name));
    } catch (const AL::Exception& e) {
        // Puts the file name before the reason, which the inner checks do not know.
        Refuse("Unable to read embedder settings " + name + ": " + e.GetMessage());
    }
}

}  // namespace QuorvelMedia
