/*
 * Tells a run's own job report from older ones by the names in the report folder before and after
 * the job. The names are noted at construction, so that has to happen before the embedder writes
 * its report. Find then lists the folder again, passes over the noted names and matches the rest
 * by content. The verdict and the closing lines both rest on Find, which keeps nothing between
 * calls and so sees the folder as it is each time.
 */
#include "JobReports.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <utility>

namespace lumo_tools {

namespace {

bool IsReportName(const std::string& name) { return name.starts_with("EBR_") && name.ends_with(".xml"); }

// The text of the first <tag> element of `document`, as written (escaped).
std::string Element(const std::string& document, const std::string& tag) {
    const std::string open = "<" + tag + ">";
    const std::size_t from = document.find(open);
    if (from == std::string::npos) return {};
    const std::size_t start = from + open.size();
    const std::size_t end = document.find("</" + tag + ">", start);
    return end == std::string::npos ? std::string() : document.substr(start, end - start);
}

// The text of an element as it reads: the five entities the report writes
// for & " ' < > taken back.
std::string Unescaped(const std::string& text) {
    // One pass from left to right never looks at its own output again, so "&amp;lt;" reads as
    // "&lt;" and not as "<".
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}};
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        bool entity = false;
        for (const auto& [name, c] : kEntities) {
            if (text.compare(at, name.size(), name) == 0) {
                out += c;
                at += name.size();
                entity = true;
                break;
            }
        }
        if (!entity) out += text[at++];
    }
    return out;
}

// Only the listing needs the "."; folder_ stays empty, so a found path is then the bare file name.
std::filesystem::path Directory(const std::string& folder) { return folder.empty() ? "." : folder; }

// The start of the regular file `path` (never a link, never waiting on a
// FIFO), or "" when it is something else.
std::string ReadStart(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    struct stat status {};
    // The type is checked on the open descriptor, so the file that is checked is the file that is
    // read.
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        // A report is a few hundred bytes; a larger file is none of ours.
        text.resize(64 * 1024);
        std::size_t got = 0;
        // An interrupted read sets n to 0, so the loop step adds nothing and the read is tried
        // again. End of file or an error leaves before that step, which keeps a -1 out of the
        // count.
        for (ssize_t n = 0; got < text.size(); got += static_cast<std::size_t>(n)) {
            n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR)
                n = 0;
            else if (n <= 0)
                break;
        }
        text.resize(got);
    }
    ::close(fd);
    return text;
}

}  // namespace

JobReports::JobReports(std::string folder) : folder_(std::move(folder)) {
    std::error_code error;
    // A folder that cannot be listed throws nothing; the names noted up to then stand, perhaps
    // none.
    for (std::filesystem::directory_iterator entry(Directory(folder_), error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename();
        if (IsReportName(name)) before_.insert(name);
    }
}

JobReports::JobReports(std::string folder, std::set<std::string> known)
    : folder_(std::move(folder)), before_(std::move(known)) {}

JobReports::Found JobReports::Find(const std::string& stream, const std::string& channel) const {
    Found found;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(Directory(folder_), error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename();
        if (!IsReportName(name) || before_.contains(name)) continue;
        const std::string document = ReadStart(entry->path());
        // The closing tag has to end the text, so a report still being written, or one cut at the
        // 64 KiB limit, is passed over.
        if (!document.ends_with("</EmbedderLog>\n") || Unescaped(Element(document, "Stream")) != stream ||
            Unescaped(Element(document, "ChannelName")) != channel) {
            continue;
        }
        if (++found.count == 1) {
            found.path = folder_ + name;
            found.status = Element(document, "Status");
        }
    }
    // With two or more matches the run cannot tell which is its own, so the first one's path and
    // status are dropped and only the count remains.
    if (found.count != 1) {
        found.path.clear();
        found.status.clear();
    }
    return found;
}

std::optional<bool> JobReports::EndedOK(const std::string& stream, const std::string& channel) const {
    const Found found = Find(stream, channel);
    if (found.count != 1) return std::nullopt;
    return found.status == "OK";
}

bool JobEndedOK(const JobReports* reports, const std::string& stream, const std::string& channel, bool failureSeen) {
    // A missing or ambiguous report counts as OK here, so without a failure seen only a single
    // report with another status makes this false.
    return !failureSeen && (reports == nullptr || reports->EndedOK(stream, channel).value_or(true));
}

void PrintJobEnd(std::ostream& out, const JobReports& reports, const std::string& stream, const std::string& channel,
                 bool finished) {
    const JobReports::Found found = reports.Find(stream, channel);
    if (!finished && found.count == 0) return;
    const std::string folder = reports.Folder().empty() ? "./" : reports.Folder();
    if (found.count == 1) {
        out << "result: " << found.status << "\n";
        out << "report: " << found.path << "\n";
    } else if (found.count == 0) {
        out << "report: none found in " << folder << "\n";
    } else {
        out << "report: " << found.count << " new reports of this input in " << folder << "\n";
    }
}

}  // namespace lumo_tools
