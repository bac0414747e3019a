#pragma once

// The job report a run leaves beside its output, and the lines that close a
// run. The embedder names the report itself ("EBR_....xml", with "_1", "_2",
// ... when the name is taken), so a run finds its own as the one that was not
// in the report folder when the run began and that names the run's input and
// channel.

#include <optional>
#include <ostream>
#include <set>
#include <string>

namespace lumo_tools {

class JobReports {
public:
    // Notes the reports already in `folder`: the output's folder as the
    // output was named ("dir/"), or "" for the current one.
    explicit JobReports(std::string folder);
    // The same, with the names noted elsewhere (by the run, for its
    // guardian).
    JobReports(std::string folder, std::set<std::string> known);

    const std::string& Folder() const { return folder_; }
    // The names of the reports that were there before.
    const std::set<std::string>& Known() const { return before_; }

    struct Found {
        std::size_t count = 0;  // new reports that name the input and channel
        std::string path;       // the report, as `folder` names it, when count is 1
        std::string status;     // its <Status>: "OK" or "NOK"
    };
    // The reports written since for `stream` (the input's name as the
    // embedder was given it) and `channel`.
    Found Find(const std::string& stream, const std::string& channel) const;

    // How a job ended as its report says: whether it says OK, when the run
    // can tell its report from others (Find found exactly one); nothing
    // otherwise.
    std::optional<bool> EndedOK(const std::string& stream, const std::string& channel) const;

private:
    std::string folder_;
    std::set<std::string> before_;
};

// Whether a job whose output is in place ended OK, once it has ended: the
// run saw no failure (every record about the audio was weighed before the
// output was put in place, so one seen since is about the job's end), and
// its report, when the run can tell it (`reports` null for a run that
// started no job), does not say otherwise.
bool JobEndedOK(const JobReports* reports, const std::string& stream, const std::string& channel, bool failureSeen);

// The closing lines of a run about its job: "result: OK" (or NOK, as the
// report says) and "report: PATH" when the run left exactly one report, else
// one "report:" line that says what was found. `finished`: the run ended
// well; a run that failed says nothing when it found no report.
void PrintJobEnd(std::ostream& out, const JobReports& reports, const std::string& stream, const std::string& channel,
                 bool finished);

}  // namespace lumo_tools
