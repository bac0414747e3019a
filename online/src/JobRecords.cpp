/*
 * Lists the members of the job records once for both directions, nested from Job through info and
 * report down to host, file and watermarking. Plain members are written even when empty, whereas
 * optional ones are left out until they hold a value. Reading leaves absent members as they were,
 * so a record can be read over an existing one to update only part of it.
 */
#include "online/JobRecords.hpp"

#include "Members.hpp"

namespace OnlineService {

using detail::Member;
using detail::Optional;
using detail::Record;

void JobHost::serialize(AL::Serializer& s) {
    Optional(s, "name", name);
    Member(s, "product_name", product_name);
    Member(s, "product_version", product_version);
    Optional(s, "mac_address", mac_address);
}

void JobFile::serialize(AL::Serializer& s) {
    Member(s, "input_filename", input_filename);
    Optional(s, "output_filename", output_filename);
    Optional(s, "inplace", inplace);
    Optional(s, "filesize", filesize);
    Optional(s, "duration", duration);
}

void JobWatermarking::serialize(AL::Serializer& s) {
    Member(s, "wmk_id", wmk_id);
    Optional(s, "id_size", id_size);
    Optional(s, "timecode_size", timecode_size);
    Optional(s, "first_timecode", first_timecode);
    Optional(s, "max_timecode", max_timecode);
    Optional(s, "first_track_only", first_track_only);
    Optional(s, "offset", offset);
    Optional(s, "duration", duration);
}

void JobInfo::serialize(AL::Serializer& s) {
    Member(s, "creation_date", creation_date);
    Record(s, "host", host);
    // A job without an input file name carries no file member at all.
    if (s.IsReading() || !file.input_filename.empty()) Record(s, "file", file);
    // Unlike the file record, this one is written for each job, so "wmk_id" goes out even when it
    // is empty.
    Record(s, "watermarking", watermarking);
    Member(s, "metadata", metadata);
}

void JobReport::serialize(AL::Serializer& s) {
    Member(s, "status", status);
    Member(s, "error", error);
    Optional(s, "first_timecode", first_timecode);
    Optional(s, "last_timecode", last_timecode);
    Optional(s, "first_timestamp", first_timestamp);
    Optional(s, "last_timestamp", last_timestamp);
    Member(s, "start_datetime", start_datetime);
    Member(s, "end_datetime", end_datetime);
    Optional(s, "total_bytes", total_bytes);
    Optional(s, "processed_bytes", processed_bytes);
    Member(s, "duration", duration);
}

// Carries the id as well as info and report, so text written here is enough to address the same
// job again later.
void Job::serialize(AL::Serializer& s) {
    Member(s, "id", id);
    Record(s, "info", info);
    Record(s, "report", report);
}

}  // namespace OnlineService
