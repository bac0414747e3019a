#pragma once

// The record of one watermarking job as the online job service knows it, and
// its JSON form. The compact JSON of a whole Job is also the embedder's report
// text (Finalize(const char**) gives it, SendReport takes it back).
//
// Optional members (std::optional) are written only when present; reading a
// member that exists sets it (and marks it present), an absent member keeps
// its value. Numbers and bools are read from their text form, so "42" and 42
// both read as 42. Reading throws AL::Exception for a member whose text is
// not of its kind, and the JSON library's exception for an object or array
// where a value is expected; members read before stay read.
//
// The text lists the members of every object in ascending name order.

#include <list>
#include <map>
#include <optional>
#include <string>

#include "support/Ptr.hpp"
#include "support/Serializer.hpp"

namespace OnlineService {

struct JobHost {
    std::optional<std::string> name;  // host name of the embedding machine
    std::string product_name;
    std::string product_version;
    std::optional<std::string> mac_address;
    void serialize(AL::Serializer& s);
};

struct JobFile {
    std::string input_filename;
    std::optional<std::string> output_filename;
    std::optional<bool> inplace;
    std::optional<long long> filesize;  // bytes
    std::optional<long long> duration;  // whole seconds
    void serialize(AL::Serializer& s);
};

struct JobWatermarking {
    std::string wmk_id;
    std::optional<int> id_size;
    std::optional<int> timecode_size;
    std::optional<long long> first_timecode;  // units of 8.192 s
    std::optional<long long> max_timecode;
    std::optional<bool> first_track_only;
    std::optional<double> offset;    // seconds
    std::optional<double> duration;  // seconds
    void serialize(AL::Serializer& s);
};

struct JobInfo {
    std::string creation_date;  // UTC, "%Y-%m-%dT%H:%M:%SZ"
    JobHost host;
    JobFile file;  // written only when its input_filename is not empty
    JobWatermarking watermarking;
    std::map<std::string, std::string> metadata;  // an empty map is written as null
    void serialize(AL::Serializer& s);
};

struct JobReport {
    std::string status;  // Texts::kJobStatus... words
    std::string error;
    std::optional<long long> first_timecode;
    std::optional<long long> last_timecode;
    std::optional<double> first_timestamp;  // seconds
    std::optional<double> last_timestamp;
    std::string start_datetime;  // UTC, "%Y-%m-%dT%H:%M:%SZ"
    std::string end_datetime;
    std::optional<long long> total_bytes;
    std::optional<long long> processed_bytes;
    double duration = 0.0;  // seconds watermarked
    void serialize(AL::Serializer& s);
};

struct Job {
    long long id = 0;  // assigned by the service
    JobInfo info;
    JobReport report;
    void serialize(AL::Serializer& s);
};

using JobList = std::list<AL::Ptr<Job>>;

}  // namespace OnlineService
