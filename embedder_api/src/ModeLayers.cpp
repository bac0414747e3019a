/*
 * Adds to the base embedder what the modes share: the channel list, the checks on file names, and
 * the time-code restart of live streams. The constructor of the channel layer loads the settings,
 * keeps the channels in a store for lookups and mirrors their names and identifiers in C arrays
 * for callers. The file and live layers hold the address of an engine pointer rather than the
 * engine, so they see it appear and vanish with each job. A helper finds the directory of the
 * running program.
 */
#include "embedder_api/ModeLayers.hpp"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "embedder_api/MessageTexts.hpp"

namespace QuorvelMedia {

// ------------------------------------------------------------- channels

CLumoCommonEmbedderImpl::CLumoCommonEmbedderImpl(IEmbedderListener* listener) : CAudioEmbedderImpl(listener) {
    // Settings are read once per object, and settings that are refused throw from here, so no
    // embedder comes into being with bad values.
    EmbedderSettings settings = LoadEmbedderSettings();
    layer_ = settings.layer;
    if (settings.demonstration) SetInitializeNotice(kDemonstrationNotice);

    // The name and identifier arrays are handed out to callers as they are,
    // so they live in C allocations of their own.
    const std::size_t count = settings.channels.size();
    // Neither source of settings gives an empty list, so count is at least 1 and a null result
    // means that memory ran out.
    channelNames_ = static_cast<char**>(std::calloc(count, sizeof(char*)));
    channelIdentifiers_ = static_cast<long long*>(std::calloc(count, sizeof(long long)));
    if (channelNames_ == nullptr || channelIdentifiers_ == nullptr) {
        // The destructor does not run for an object whose constructor throws, so the arrays must
        // be freed by hand.
        FreeChannelNameId();
        throw std::bad_alloc();
    }
    for (std::size_t i = 0; i < count; ++i) {
        channelNames_[i] = ::strdup(settings.channels[i].GetName().c_str());
        if (channelNames_[i] == nullptr) {
            // Limits the freeing to names already copied. If the third copy fails, i is 2 and
            // entries 0 and 1 are freed.
            channelCount_ = i;
            FreeChannelNameId();
            throw std::bad_alloc();
        }
        channelIdentifiers_[i] = settings.channels[i].GetIdentifier();
    }
    channelCount_ = count;
    // Moved last, because the loop above still reads the entries.
    channelStore_ = ChannelStore(std::move(settings.channels));
}

CLumoCommonEmbedderImpl::~CLumoCommonEmbedderImpl() { FreeChannelNameId(); }

// Clears the pointers and the count after freeing, so a second call does nothing. The count must
// still be right on entry, as it says how many names to free.
void CLumoCommonEmbedderImpl::FreeChannelNameId() {
    if (channelNames_ != nullptr) {
        for (unsigned long i = 0; i < channelCount_; ++i) std::free(channelNames_[i]);
    }
    std::free(channelNames_);
    std::free(channelIdentifiers_);
    channelNames_ = nullptr;
    channelIdentifiers_ = nullptr;
    channelCount_ = 0;
}

// The array stays the property of this object: callers must not free it, and it ends with the
// embedder.
AUDIOSDK_Error CLumoCommonEmbedderImpl::GetChannelNameList(char**& names, unsigned long& count) {
    names = channelNames_;
    count = channelCount_;
    return AUDIOSDK_NO_ERROR;
}

AUDIOSDK_Error CLumoCommonEmbedderImpl::GetChannelNameIDList(char**& names, long long*& identifiers,
                                                             unsigned long& count) {
    // The two arrays run in parallel: names[i] belongs to identifiers[i].
    names = channelNames_;
    identifiers = channelIdentifiers_;
    count = channelCount_;
    return AUDIOSDK_NO_ERROR;
}

AUDIOSDK_Error CLumoCommonEmbedderImpl::UnknownChannel(const std::string& name) {
    return SendAlarmEvent(
        listener_, AUDIOSDK_ERROR_UNKNOWN_CHANNEL,
        std::string(Texts::kUnknownChannelPrefix) + "channel name '" + name + "' not found in the channel list");
}

// The match is exact, byte for byte, so case and spaces count. An unknown or empty name leaves the
// earlier selection as it was.
AUDIOSDK_Error CLumoCommonEmbedderImpl::SetChannelNameInternal(const char* name) {
    if (name == nullptr) return SendAlarmEvent(listener_, AUDIOSDK_ERROR_NULL_POINTER, Texts::kNullPointerText);
    if (*name == '\0') {
        return SendAlarmEvent(listener_, AUDIOSDK_ERROR_UNKNOWN_CHANNEL,
                              std::string(Texts::kUnknownChannelPrefix) + "empty channel name");
    }
    for (unsigned long i = 0; i < channelCount_; ++i) {
        if (std::strcmp(channelNames_[i], name) == 0) {
            // Uses the list's own string, which outlives the caller's argument.
            selectedChannelName_ = channelNames_[i];
            SendInfoEvent(listener_, std::string("Using channel name: ") + name);
            return AUDIOSDK_NO_ERROR;
        }
    }
    return UnknownChannel(name);
}

AUDIOSDK_Error CLumoCommonEmbedderImpl::SetChannelNameForMode(const char* name) {
    // Online embedders get the code back with no event sent. For the others the channel is fixed
    // once a job is open.
    if (online_) return AUDIOSDK_ERROR_NOT_AVAILABLE_FOR_EMBEDDER;
    if (engine_ != nullptr) {
        return SendAlarmEvent(listener_, AUDIOSDK_ERROR_ALREADY_INITIALIZED, Texts::kAlreadyInitializedText);
    }
    return SetChannelNameInternal(name);
}

AUDIOSDK_Error CLumoCommonEmbedderImpl::GetLumoIDFromChannelName(std::string name, long long& identifier) {
    for (const ChannelEntry& entry : channelStore_.Entries()) {
        // The kind is tested before the name, so an entry of another kind ahead of the wanted one
        // ends the search with an error.
        if (entry.GetKind() != ChannelEntry::kChannelKind) {
            return SendAlarmEvent(listener_, AUDIOSDK_ERROR_BAD_OBJECT_TYPE, Texts::kBadCastText);
        }
        if (entry.GetName() == name) {
            identifier = entry.GetIdentifier();
            return AUDIOSDK_NO_ERROR;
        }
    }
    return UnknownChannel(name);
}

AUDIOSDK_Error CLumoCommonEmbedderImpl::UseFirstLumoIdAndTimecodeForChannel(std::string name, long long /*length*/,
                                                                            long long& identifier,
                                                                            long long& startTimecode) {
    // Start time codes do not move between jobs, so the job's length does not
    // change the entry.
    const std::optional<ChannelEntry> entry = channelStore_.Find(name);
    if (!entry) return UnknownChannel(name);
    currentEntry_ = *entry;
    identifier = currentEntry_.GetIdentifier();
    startTimecode = currentEntry_.GetStartTimecode();
    entryChosen_ = true;
    return AUDIOSDK_NO_ERROR;
}

AUDIOSDK_Error CLumoCommonEmbedderImpl::GetLumoTimecode(long long& timecode) {
    // Set first so that a caller who ignores the result sees -1 instead of an old value.
    timecode = -1;
    if (engine_ == nullptr) return SendAlarmEvent(listener_, AUDIOSDK_ERROR_NOT_INITIALIZED, Texts::kNullPointerText);
    timecode = engine_->GetLastTimestamp();
    return AUDIOSDK_NO_ERROR;
}

AUDIOSDK_Error CLumoCommonEmbedderImpl::GetLumoTimecodeLoop(bool& looped) {
    // Reads false without a job, so the return code is what tells "no wrap" from "no engine".
    looped = false;
    if (engine_ == nullptr) return SendAlarmEvent(listener_, AUDIOSDK_ERROR_NOT_INITIALIZED, Texts::kNullPointerText);
    looped = engine_->GetTimestampWrapFlag();
    return AUDIOSDK_NO_ERROR;
}

AUDIOSDK_Error CLumoCommonEmbedderImpl::GetLumoTimestampFromTimecode(long long timecode, double& seconds) {
    // -1.0 stands for "no result" when there is no engine to convert with.
    seconds = -1.0;
    if (engine_ == nullptr) return SendAlarmEvent(listener_, AUDIOSDK_ERROR_NOT_INITIALIZED, Texts::kNullPointerText);
    engine_->TimecodeToSeconds(timecode, &seconds);
    return AUDIOSDK_NO_ERROR;
}

// ------------------------------------------------------------ file jobs

CFileCommonEmbedderImpl::CFileCommonEmbedderImpl(IEmbedderListener* listener, quorvelmedia::AwmSyncEmbedder** engine)
    : fileListener_(listener), fileEngine_(engine) {}

// Shared test for texts that may change just between jobs. The null test must stay first, as
// IsUTF8 reads the text. An empty text passes; callers that need one refuse it themselves.
AUDIOSDK_Error CFileCommonEmbedderImpl::CheckPathArgument(const char* text) {
    if (text == nullptr) return SendAlarmEvent(fileListener_, AUDIOSDK_ERROR_NULL_POINTER, Texts::kNullPointerText);
    if (*fileEngine_ != nullptr) {
        return SendAlarmEvent(fileListener_, AUDIOSDK_ERROR_ALREADY_INITIALIZED, Texts::kAlreadyInitializedText);
    }
    if (!IsUTF8(text))
        return SendAlarmEvent(fileListener_, AUDIOSDK_ERROR_INVALID_ENCODING, Texts::kInvalidEncodingText);
    return AUDIOSDK_NO_ERROR;
}

AUDIOSDK_Error CFileCommonEmbedderImpl::SetReportPath(const char* folder) {
    if (const AUDIOSDK_Error r = CheckPathArgument(folder); r != AUDIOSDK_NO_ERROR) return r;
    reportFolder_ = folder;
    return AUDIOSDK_NO_ERROR;
}

AUDIOSDK_Error CFileCommonEmbedderImpl::SetInputFileName(const char* name) {
    if (const AUDIOSDK_Error r = CheckPathArgument(name); r != AUDIOSDK_NO_ERROR) return r;
    // Stored before the empty test, so an empty name is refused but also replaces the earlier one.
    inputFileName_ = name;
    if (inputFileName_.empty()) {
        return SendAlarmEvent(fileListener_, AUDIOSDK_ERROR_EMPTY_PARAMETER, Texts::kEmptyParameterText);
    }
    return AUDIOSDK_NO_ERROR;
}

// ---------------------------------------------------------- live streams

CLiveCommonEmbedderImpl::CLiveCommonEmbedderImpl(IEmbedderListener* listener, quorvelmedia::AwmSyncEmbedder** engine)
    : liveListener_(listener), liveEngine_(engine) {}

AUDIOSDK_Error CLiveCommonEmbedderImpl::ResynchronizeTimecode() {
    // Dereferenced at each call, since the engine is created after this object and may have been
    // destroyed since.
    if (*liveEngine_ == nullptr) {
        return SendAlarmEvent(liveListener_, AUDIOSDK_ERROR_NOT_INITIALIZED, Texts::kNotInitializedText);
    }
    SendInfoEvent(liveListener_, "Resynchronizing timecode");
    if (const auto e = (*liveEngine_)->ResynchronizeTimecode(); e != 0) return TranslateAwmErrorCode(e);
    return AUDIOSDK_NO_ERROR;
}

// ------------------------------------------------------------------ paths

std::string GetExecutableDirectory() {
    char link[64];
    // On Linux this link points to the running program's file.
    std::snprintf(link, sizeof(link), "/proc/%d/exe", static_cast<int>(::getpid()));
    char path[2048] = {};
    // readlink writes no terminator. The zeroed buffer and the byte held back keep the result a
    // valid C string.
    if (::readlink(link, path, sizeof(path) - 1) > 0) {
        const std::string text = path;
        const std::size_t slash = text.find_last_of('/');
        // The slash is kept, so "/opt/app/tool" gives "/opt/app/" and a file name can be appended
        // directly.
        return slash == std::string::npos ? "./" : text.substr(0, slash + 1);
    }
    // Reached when the link cannot be read, for instance where /proc is not mounted.
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof(cwd)) != nullptr) return cwd;
    return "./";
}

}  // namespace QuorvelMedia
