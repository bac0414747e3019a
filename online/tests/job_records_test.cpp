/*
 * Job records are compared with exact JSON text in both directions. Write and Read call the same
 * serialize method of the job, and the serializer they hand in decides whether members are written
 * out or filled in. The tests settle which unset members are left out, how decimals are rounded,
 * what reading does to values a job already has, and which input throws.
 */
#include "online/JobRecords.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/JsonSerializer.hpp"

namespace {

using OnlineService::Job;

// The precision counts digits after the decimal point: 12.3456 becomes 12.345599999999999 with 15
// and 12.346 with 3.
std::string Write(Job& job, int precision = 15) {
    AL::JsonSerializer writer;
    writer.SetPrecision(precision);
    job.serialize(writer);
    return writer.ToString();
}

// Reads into the job as it stands instead of a fresh one, so a test can see which old values
// survive.
void Read(Job& job, const std::string& text) {
    AL::JsonSerializer reader;
    reader.FromString(text);
    job.serialize(reader);
}

// Sets different kinds of values at once; report.error is left empty on purpose of the expected
// text, which still carries it as "".
Job FullJob() {
    Job job;
    job.id = 42;
    job.info.creation_date = "2026-12-16T10:00:00Z";
    job.info.host.name = "studio-1";
    job.info.host.product_name = "LumoFileAudioEmbedderSDK";
    job.info.host.product_version = "9.0.0.45695058";
    job.info.host.mac_address = "00:11:22:33:44:55";
    job.info.file.input_filename = "in.wav";
    job.info.file.output_filename = "out.wav";
    job.info.file.inplace = false;
    // Larger than 32 bits can hold, so a narrower type anywhere on the way would show up in the
    // text.
    job.info.file.filesize = 1234567890123LL;
    job.info.file.duration = 3600;
    job.info.watermarking.wmk_id = "W-1";
    job.info.watermarking.id_size = 16;
    job.info.watermarking.timecode_size = 20;
    job.info.watermarking.first_timecode = 100;
    job.info.watermarking.max_timecode = 1048575;
    job.info.watermarking.first_track_only = true;
    job.info.watermarking.offset = 1.5;
    job.info.watermarking.duration = 3600.25;
    job.info.metadata = {{"a", "1"}, {"Title", "Caf\xC3\xA9"}};
    job.report.status = "completed";
    job.report.first_timecode = 100;
    job.report.last_timecode = 539;
    job.report.first_timestamp = 12.3456;
    job.report.last_timestamp = 4412.5;
    job.report.start_datetime = "2026-12-16T10:00:00Z";
    job.report.end_datetime = "2026-12-16T11:00:00Z";
    job.report.total_bytes = 691200000;
    job.report.processed_bytes = 691200000;
    job.report.duration = 3600.25;
    return job;
}

// Members are sorted by byte value, not in the order they are set, so "Title" stands before "a".
// The comparison is on text, so a change in order or number format fails it too.
const char* const kFullJobText =
    R"({"id":42,"info":{"creation_date":"2026-12-16T10:00:00Z",)"
    R"("file":{"duration":3600,"filesize":1234567890123,"inplace":false,"input_filename":"in.wav",)"
    R"("output_filename":"out.wav"},)"
    R"("host":{"mac_address":"00:11:22:33:44:55","name":"studio-1","product_name":"LumoFileAudioEmbedderSDK",)"
    R"("product_version":"9.0.0.45695058"},)"
    R"("metadata":{"Title":"Caf\u00e9","a":"1"},)"
    R"("watermarking":{"duration":3600.25,"first_timecode":100,"first_track_only":true,"id_size":16,)"
    R"("max_timecode":1048575,"offset":1.5,"timecode_size":20,"wmk_id":"W-1"}},)"
    R"("report":{"duration":3600.25,"end_datetime":"2026-12-16T11:00:00Z","error":"","first_timecode":100,)"
    R"("first_timestamp":12.345599999999999,"last_timecode":539,"last_timestamp":4412.5,"processed_bytes":691200000,)"
    R"("start_datetime":"2026-12-16T10:00:00Z","status":"completed","total_bytes":691200000}})";

TEST(JobRecordsTest, FreshJobText) {
    Job job;
    // Some empty members are written, such as creation_date, while others are left out: there is
    // no "file" and no mac_address. Empty metadata appears as null, and a zero duration keeps its
    // decimal as 0.0.
    EXPECT_EQ(Write(job), R"({"id":0,"info":{"creation_date":"","host":{"product_name":"","product_version":""},)"
                          R"("metadata":null,"watermarking":{"wmk_id":""}},)"
                          R"("report":{"duration":0.0,"end_datetime":"","error":"","start_datetime":"","status":""}})");
}

TEST(JobRecordsTest, FullJobTextAndItsRoundTrip) {
    Job job = FullJob();
    EXPECT_EQ(Write(job), kFullJobText);

    // A report read back and written again is unchanged.
    Job read;
    Read(read, kFullJobText);
    EXPECT_EQ(Write(read), kFullJobText);
    EXPECT_EQ(read.info.metadata.at("Title"), "Caf\xC3\xA9");
    // The false must come back as a set value, distinct from an optional that was never set.
    EXPECT_EQ(read.info.file.inplace, std::optional<bool>(false));

    // The report text keeps 15 decimals (12.3456 is not exact in binary);
    // request bodies carry three.
    const std::string body = Write(job, 3);
    EXPECT_NE(body.find(R"("first_timestamp":12.346,)"), std::string::npos) << body;
}

TEST(JobRecordsTest, ReadingEdgeCases) {
    // A file duration without an input file name is not written.
    Job noFile;
    noFile.info.file.duration = 10;
    // The whole "file" object is left out, not just the duration.
    EXPECT_EQ(Write(noFile).find("\"file\""), std::string::npos);

    // Numbers are read from their text form; absent members keep their value;
    // metadata read into a job keeps the other names.
    Job job = FullJob();
    // The quoted "7" becomes the number 7 and the bare 3 becomes the text "3". "a" is replaced,
    // "n" is added and "Title" stays, while report and watermarking, not named here, keep what
    // FullJob gave them.
    Read(job, R"({"id":"7","info":{"metadata":{"a":"new","n":3}}})");
    EXPECT_EQ(job.id, 7);
    EXPECT_EQ(job.report.status, "completed");
    EXPECT_EQ(job.info.metadata,
              (std::map<std::string, std::string>{{"a", "new"}, {"n", "3"}, {"Title", "Caf\xC3\xA9"}}));
    EXPECT_EQ(job.info.watermarking.wmk_id, "W-1");

    // Members of the wrong kind throw; the first by the serializer's own
    // exception, the others by the JSON library's.
    Job bad;
    // The same job is reused after each exception; every text holds one bad member, so each throw
    // has a single cause.
    EXPECT_THROW(Read(bad, R"({"id":"seven"})"), AL::Exception);
    EXPECT_THROW(Read(bad, R"({"info":{"file":{"inplace":"maybe"}}})"), AL::Exception);
    EXPECT_THROW(Read(bad, R"({"report":{"status":{}}})"), std::exception);
    EXPECT_THROW(Read(bad, R"({"info":{"metadata":{"a":[1]}}})"), std::exception);
}

TEST(JobRecordsTest, JobListReadsFreshJobsAndSkipsEmptyPointers) {
    OnlineService::JobList jobs;
    AL::JsonSerializer reader;
    // The reader creates the list's elements itself; the first has no report and is still
    // accepted.
    reader.FromString(R"([{"id":1},{"id":2,"report":{"status":"failed"}}])");
    AL::serialize(reader, jobs);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs.front()->id, 1);
    EXPECT_EQ(jobs.back()->report.status, "failed");

    // Adds a null pointer. It is written as null instead of being dropped, so the text ends in the
    // six characters ",null]".
    jobs.emplace_back();
    AL::JsonSerializer writer;
    AL::serialize(writer, jobs);
    const std::string text = writer.ToString();
    EXPECT_EQ(text.substr(text.size() - 6), ",null]");
}

}  // namespace
