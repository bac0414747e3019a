// Any bytes as a job metadata file: through the XML reader, the JSON reader
// and the reader choice of both orders. Beyond the sanitizers it checks what
// the stage relies on: a reader that fails on XML changes nothing, and the
// JSON text written for an online job reads back as the fields it came from,
// without the log-on name or password.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugin/host/LogOutputs.hpp"
#include "plugin/host/Logging.hpp"
#include "plugin/stage/JobMetadata.hpp"

namespace {

using namespace quorvel;

void IgnoreLogLine(int, const char*) {}

void Check(bool condition) {
    if (!condition) std::abort();
}

// The fields the online job's text carries.
bool SameWrittenFields(const JobMetadataRecord& a, const JobMetadataRecord& b) {
    return a.content_reference == b.content_reference && a.channel_name == b.channel_name &&
           a.metadata_3 == b.metadata_3 && a.metadata_4 == b.metadata_4 && a.metadata_5 == b.metadata_5 &&
           a.metadata_6 == b.metadata_6 && a.metadata_7 == b.metadata_7 && a.metadata_8 == b.metadata_8 &&
           a.offset == b.offset && a.duration == b.duration;
}

void CheckWrittenText(const JobMetadataRecord& record) {
    std::string text;
    Check(WriteJobMetadataJson(record, text));
    JobMetadataRecord back;
    back.offset.clear();
    back.duration.clear();
    back.login = "kept";
    back.password = "kept";
    Check(ReadJobMetadataJson(back, text));
    // Texts are cut at a NUL on the way back, as every JSON string read is.
    JobMetadataRecord expected = record;
    for (std::string* f : {&expected.content_reference, &expected.channel_name, &expected.metadata_3,
                           &expected.metadata_4, &expected.metadata_5, &expected.metadata_6, &expected.metadata_7,
                           &expected.metadata_8, &expected.offset, &expected.duration}) {
        f->resize(std::strlen(f->c_str()));
    }
    Check(SameWrittenFields(back, expected));
    Check(back.login == "kept" && back.password == "kept");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        InstallHostLogCallback(&IgnoreLogLine);
        SetLogLevel(DEBUG);
        return true;
    }();
    (void)ready;
    const std::string text(reinterpret_cast<const char*>(data), size);

    JobMetadataRecord xml;
    xml.channel_name = "before";
    const JobMetadataRecord beforeXml = xml;
    if (!ReadJobMetadataXml(xml, text)) Check(xml == beforeXml);
    CheckWrittenText(xml);

    JobMetadataRecord json;
    ReadJobMetadataJson(json, text);
    CheckWrittenText(json);

    for (const bool online : {false, true}) {
        JobMetadataRecord chosen;
        ReadJobMetadataText(chosen, text, online);
        CheckWrittenText(chosen);
    }
    return 0;
}
