/*
 * Checks how job metadata is read from XML, how a ready list of texts is validated and how the
 * error ids become messages. The read cases build small documents with Doc and Elem, send them
 * through a real file in the test's folder and compare both the result code and the list of texts.
 * The list matters on failure too, since it shows how far the reader came before it stopped.
 */
#include "online/AudioMetadataManager.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "online/ReportTexts.hpp"
#include "test_helpers/TempDirTest.hpp"

namespace {

using QuorvelMedia::AudioMetadataError;
using QuorvelMedia::AudioMetadataManager;
using Texts = std::vector<std::string>;

class MetadataFileTest : public TempDirTest {
protected:
    // Writes the XML text to a file and reads it.
    AudioMetadataError ReadText(const std::string& xml, Texts& texts) {
        // The bytes go to disk as they are, so malformed XML and multi-byte characters reach the
        // reader unaltered. Each call uses the same file name, so a case depends on its own text
        // having been written first.
        WriteRaw(Path("meta.xml"), Bytes(xml.begin(), xml.end()));
        AudioMetadataManager reader;
        const AudioMetadataError result = reader.Read(Path("meta.xml"), texts);
        reader.Release();
        return result;
    }
};

std::string Doc(const std::string& children) {
    return "<?xml version=\"1.0\"?>\n<JobMetadata>" + children + "</JobMetadata>";
}

// Elem(3, "three") gives <Metadata3>three</Metadata3>. The content is not escaped, which lets a
// case pass a comment or a nested element.
std::string Elem(int n, const std::string& content) {
    const std::string name = "Metadata" + std::to_string(n);
    return "<" + name + ">" + content + "</" + name + ">";
}

// Fills the list up to the ten texts of a successful read: {"one", "two"} gains eight
// "[NotPresent]" entries.
Texts WithNotPresent(Texts texts) {
    while (texts.size() < 10) texts.push_back("[NotPresent]");
    return texts;
}

TEST_F(MetadataFileTest, ReadCases) {
    // Exactly the largest accepted size; one more "x" makes 257 bytes and gives -8.
    const std::string max(256, 'x');
    const std::string maxUtf8 = [] {
        std::string s;
        for (int i = 0; i < 128; ++i) s += "\xC3\xA9";  // 128 characters, 256 bytes
        return s;
    }();
    const std::string base = Elem(1, "one") + Elem(2, "two");
    struct Case {
        const char* name;
        std::string xml;
        int result;
        Texts texts;  // the list after the read
    };
    // For Metadata1, an empty element counts as missing (-4), while one holding just a comment
    // counts as empty (-5). Elements are looked up by number, not by position: Metadata5 stands
    // before Metadata4 in one document, yet the texts come out in order. On an error the list
    // keeps the texts before the faulty one, so a repeated Metadata7 leaves six entries.
    const std::vector<Case> cases = {
        {"not XML", "<JobMetadata><Metadata1>x</JobMetadata>", -2, {}},
        {"other root", "<Other>" + base + "</Other>", -4, {}},
        {"Metadata1 empty element", Doc("<Metadata1/>" + Elem(2, "two")), -4, {}},
        {"Metadata1 only a comment", Doc(Elem(1, "<!-- c -->") + Elem(2, "two")), -5, {}},
        {"Metadata1 twice", Doc(base + Elem(1, "again")), -3, {}},
        {"Metadata2 missing", Doc(Elem(1, "one")), -6, {"one"}},
        {"Metadata2 holds an element", Doc(Elem(1, "one") + Elem(2, "<b>x</b>")), -7, {"one"}},
        {"only the two required", Doc(base), 0, WithNotPresent({"one", "two"})},
        {"Metadata5 empty", Doc(base + Elem(3, "three") + "<Metadata5/>" + Elem(4, "four")), 0,
         WithNotPresent({"one", "two", "three", "four", "[Empty]"})},
        {"256 bytes",
         Doc(Elem(1, max) + Elem(2, maxUtf8) + Elem(10, max)),
         0,
         {max, maxUtf8, "[NotPresent]", "[NotPresent]", "[NotPresent]", "[NotPresent]", "[NotPresent]", "[NotPresent]",
          "[NotPresent]", max}},
        {"257 bytes in Metadata1", Doc(Elem(1, max + "x") + Elem(2, "two")), -8, {}},
        {"257 bytes of two-byte characters", Doc(base + Elem(4, maxUtf8 + "x")), -8, {"one", "two", "[NotPresent]"}},
        {"Metadata7 twice",
         Doc(base + Elem(3, "3") + Elem(7, "7") + Elem(7, "7b")),
         -3,
         {"one", "two", "3", "[NotPresent]", "[NotPresent]", "[NotPresent]"}},
        {"Metadata11 ignored", Doc(base + Elem(11, "eleven") + Elem(11, "again")), 0, WithNotPresent({"one", "two"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh list for each case, so that no text from an earlier read can end up in the
        // comparison.
        Texts texts;
        EXPECT_EQ(ReadText(c.xml, texts), c.result);
        EXPECT_EQ(texts, c.texts);
    }

    AudioMetadataManager reader;
    Texts texts;
    EXPECT_EQ(reader.Read(Path("absent.xml"), texts), -1);
}

TEST(AudioMetadataManagerTest, CheckMetadataAndMessages) {
    AudioMetadataManager manager;
    const std::string max(256, 'x');
    EXPECT_EQ(manager.CheckMetadata({"a", "b"}), 0);
    EXPECT_EQ(manager.CheckMetadata({"", "b"}), -5);
    EXPECT_EQ(manager.CheckMetadata({"a", ""}), -7);
    EXPECT_EQ(manager.CheckMetadata({"a", "b", max}), 0);
    EXPECT_EQ(manager.CheckMetadata({"a", "b", max + "x"}), -8);
    // A list that is too short is treated like one whose second text is empty.
    EXPECT_EQ(manager.CheckMetadata({"a"}), -7);

    EXPECT_EQ(manager.ErrorIdToMessage(QuorvelMedia::METADATA_ERROR_SIZE), "Size of metadata is invalid");
    // The message is made from the id alone, so the brackets stay empty; the next check but one
    // passes a name directly.
    EXPECT_EQ(manager.ErrorIdToMessage(QuorvelMedia::METADATA_ERROR_MANDATORY_MISSING),
              "Mandatory metadata parameter is missing: ()");
    EXPECT_EQ(manager.ErrorIdToMessage(static_cast<AudioMetadataError>(-9)), "Metadata Manager: Unknown error.");
    EXPECT_EQ(QuorvelMedia::ReportTexts::MetadataErrorText(-12, "title"),
              "Mandatory metadata parameter is empty: (title)");
    EXPECT_STREQ(QuorvelMedia::ReportTexts::OutputLogErrorText(-65),
                 "Log file isn't reachable. If it is located on a network drive, maybe the connection has been lost.");
    EXPECT_STREQ(QuorvelMedia::ReportTexts::OutputLogErrorText(-6), "Logs Manager: Unknown error.");
}

}  // namespace
