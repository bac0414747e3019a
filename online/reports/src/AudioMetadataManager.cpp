/*
 * Turns a job-metadata XML document into an ordered list of ten texts, and can check such a list
 * on its own. Read parses the document and keeps it in the object together with a handle, which
 * ReadRequired needs, so that method works only after a successful parse. The two required entries
 * come first and end the reading when they fail. The optional eight follow, with placeholders for
 * gaps, so a text's place among the ten tells its number.
 */
#include "online/AudioMetadataManager.hpp"

#include <cstdio>
#include <fstream>

#include <tinyxml.h>

#include "online/ReportTexts.hpp"

namespace QuorvelMedia {

namespace {

// The only child element of that name, or null; `twice` is set when there is
// a second one.
TiXmlElement* OnlyChild(TiXmlElement* root, const char* name, bool& twice) {
    // The first match comes back even when there is a second, so the caller must test the flag
    // before using it.
    twice = false;
    if (root == nullptr) return nullptr;
    TiXmlElement* first = root->FirstChildElement(name);
    twice = first != nullptr && first->NextSiblingElement(name) != nullptr;
    return first;
}

}  // namespace

AudioMetadataManager::AudioMetadataManager() = default;

AudioMetadataManager::~AudioMetadataManager() { Release(); }

void AudioMetadataManager::Release() {
    // The handle points into the document, so it goes first.
    handle_.reset();
    document_.reset();
}

AudioMetadataError AudioMetadataManager::ReadRequired(const char* name, AudioMetadataError missing,
                                                      AudioMetadataError empty, std::vector<std::string>& texts) {
    bool twice = false;
    TiXmlElement* element = OnlyChild(handle_->FirstChildElement("JobMetadata").ToElement(), name, twice);
    if (twice) return METADATA_ERROR_REDUNDANT;
    // An element without any child counts as missing here; the empty code is left for a first
    // child that is not text or holds none. A missing root ends here too, because OnlyChild passes
    // null on.
    if (element == nullptr || element->FirstChild() == nullptr) return missing;
    const TiXmlText* text = element->FirstChild()->ToText();
    if (text == nullptr || text->ValueStr().empty()) return empty;
    if (text->ValueStr().size() > kMaxTextBytes) return METADATA_ERROR_SIZE;
    texts.push_back(text->ValueStr());
    return METADATA_NO_ERROR;
}

AudioMetadataError AudioMetadataManager::Read(const std::string& path, std::vector<std::string>& texts) {
    {
        // The probe tells a file that cannot be opened (-1) from one that does not parse (-2).
        std::ifstream probe(path, std::ios::in | std::ios::binary);
        if (!probe) return METADATA_ERROR_OPEN;
    }
    Release();
    document_ = std::make_unique<TiXmlDocument>(path.c_str());
    if (!document_->LoadFile(TIXML_DEFAULT_ENCODING)) return METADATA_ERROR_XML;
    handle_ = std::make_unique<TiXmlHandle>(document_.get());

    AudioMetadataError result =
        ReadRequired("Metadata1", METADATA_ERROR_METADATA1_MISSING, METADATA_ERROR_METADATA1_EMPTY, texts);
    if (result != METADATA_NO_ERROR) return result;
    result = ReadRequired("Metadata2", METADATA_ERROR_METADATA2_MISSING, METADATA_ERROR_METADATA2_EMPTY, texts);
    if (result != METADATA_NO_ERROR) return result;

    TiXmlElement* root = handle_->FirstChildElement("JobMetadata").ToElement();
    for (int n = 3; n <= 10; ++n) {
        char name[32];
        std::snprintf(name, sizeof(name), "%s%d", "Metadata", n);
        bool twice = false;
        TiXmlElement* element = OnlyChild(root, name, twice);
        if (twice) return METADATA_ERROR_REDUNDANT;
        if (element == nullptr) {
            texts.push_back(ReportTexts::kNotPresent);
            continue;
        }
        // Unlike a required entry, an optional one without text is accepted. With "A", "B" and
        // only a childless Metadata4 after them, the list gains A, B, [NotPresent], [Empty] and
        // six times [NotPresent].
        const TiXmlText* text = element->FirstChild() != nullptr ? element->FirstChild()->ToText() : nullptr;
        if (text == nullptr) {
            texts.push_back(ReportTexts::kEmpty);
            continue;
        }
        if (text->ValueStr().size() > kMaxTextBytes) return METADATA_ERROR_SIZE;
        texts.push_back(text->ValueStr());
    }
    return METADATA_NO_ERROR;
}

AudioMetadataError AudioMetadataManager::CheckMetadata(const std::vector<std::string>& texts) const {
    // A list without texts fails as the first entry, a list of one as the second. Placeholders are
    // not empty and pass.
    if (texts.empty() || texts[0].empty()) return METADATA_ERROR_METADATA1_EMPTY;
    if (texts.size() < 2 || texts[1].empty()) return METADATA_ERROR_METADATA2_EMPTY;
    for (const std::string& text : texts) {
        if (text.size() > kMaxTextBytes) return METADATA_ERROR_SIZE;
    }
    return METADATA_NO_ERROR;
}

std::string AudioMetadataManager::ErrorIdToMessage(AudioMetadataError id) const {
    return ReportTexts::MetadataErrorText(id, parameter_);
}

}  // namespace QuorvelMedia
