/*
 * Checks the constant XML text that describes the plug-in's variables, first as plain lines and
 * then as a tree parsed with TinyXML. The line test fixes the layout, the second test follows each
 * variable reference to a declared variable, and the last compares the status scale with the table
 * the state tree uses. The helpers walk the parsed tree and keep nothing between calls; the
 * elements they return belong to the document, which must outlive them.
 */
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/control/CloudState.hpp"
#include "plugin/control/VariablesDescription.hpp"

namespace {

using namespace quorvel;

// std::getline drops the line ends and yields no extra line for a final one, so a trailing newline
// has to be checked on the text itself.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Gives the first child of that name, or the first whose id matches when one is given; null if
// there is none. The parent must not be null.
const TiXmlElement* Child(const TiXmlNode* parent, const char* name, const char* id = nullptr) {
    for (const TiXmlElement* e = parent->FirstChildElement(name); e != nullptr; e = e->NextSiblingElement(name)) {
        if (id == nullptr || (e->Attribute("id") != nullptr && std::string(e->Attribute("id")) == id)) return e;
    }
    return nullptr;
}

// Each var must carry an id. Being a set, the result merges duplicates and ignores order.
std::set<std::string> VarIds(const TiXmlElement* parent) {
    std::set<std::string> ids;
    for (const TiXmlElement* var = parent->FirstChildElement("var"); var; var = var->NextSiblingElement("var")) {
        ids.insert(var->Attribute("id"));
    }
    return ids;
}

// Visits an element before its children, at any depth; text and comment nodes are skipped.
void ForEachElement(const TiXmlElement* element, const std::function<void(const TiXmlElement&)>& visit) {
    visit(*element);
    for (const TiXmlElement* child = element->FirstChildElement(); child; child = child->NextSiblingElement()) {
        ForEachElement(child, visit);
    }
}

TEST(VariablesDescriptionTest, OneConstantTextInItsLineForm) {
    const char* text = GetVarsXMLText();
    // The same address on a second call shows that the text is not built anew, so callers may keep
    // the pointer.
    EXPECT_EQ(GetVarsXMLText(), text);
    const std::string xml = text;
    const std::vector<std::string> lines = Lines(xml);
    // Fatal, because the checks that follow index into the lines.
    ASSERT_GT(lines.size(), 100u);
    EXPECT_EQ(lines.front(), R"(<process title="Quorvel.RQ" default_name="" preset_extension="wm">)");
    EXPECT_EQ(lines[1], " <defines></defines>");
    EXPECT_EQ(lines.back(), "</process>");
    EXPECT_NE(xml.back(), '\n');
    // One element a line, indented by its depth.
    int depth = 0;
    // An opening tag raises the depth for the lines after it, and a closing tag lowers it before
    // its own line is compared, so both stand at the same indent. A line such as "
    // <defines></defines>" opens and closes at once and leaves the depth at 1. A self-closed tag
    // would raise it for good, so elements need a written end tag.
    for (const std::string& line : lines) {
        const std::size_t blanks = line.find_first_not_of(' ');
        ASSERT_NE(blanks, std::string::npos);
        ASSERT_EQ(line[blanks], '<') << line;
        const bool closing = line.compare(blanks, 2, "</") == 0;
        if (closing) --depth;
        EXPECT_EQ(static_cast<int>(blanks), depth) << line;
        if (!closing && line.find("</") == std::string::npos) ++depth;
    }
    EXPECT_EQ(depth, 0);
}

TEST(VariablesDescriptionTest, ParsesAndEveryVariableResolves) {
    TiXmlDocument document;
    document.Parse(GetVarsXMLText());
    ASSERT_FALSE(document.Error()) << document.ErrorDesc();
    const TiXmlElement* root = document.RootElement();
    ASSERT_STREQ(root->Value(), "process");
    const TiXmlElement* object = Child(Child(root, "objects"), "object", "quorvel");
    ASSERT_NE(object, nullptr);
    const std::set<std::string> preset = VarIds(Child(object, "preset"));
    const std::set<std::string> vu = VarIds(Child(object, "vu"));
    const std::set<std::string> show = VarIds(Child(Child(root, "structs"), "struct", "show"));
    EXPECT_EQ(preset, (std::set<std::string>{"on", "channelname", "online_mode", "online_login", "online_passwd"}));
    EXPECT_EQ(show, (std::set<std::string>{"online_select", "login", "password", "channelname", "online_mode"}));
    EXPECT_EQ(vu.size(), 9u);

    // A name is a preset or vu variable; "show.x" a member of the show
    // struct; "/vu.settings.wm.x" a vu variable by its tree path.
    auto resolves = [&](const std::string& name) {
        if (name.starts_with("show.")) return show.count(name.substr(5)) == 1;
        if (name.starts_with("/vu.settings.wm.")) return vu.count(name.substr(16)) == 1;
        return preset.count(name) == 1 || vu.count(name) == 1;
    };
    int checked = 0;
    ForEachElement(root, [&](const TiXmlElement& element) {
        // These attributes are the ones that hold variable names; one that is added under another
        // name is not checked until it is listed here.
        for (const char* attribute : {"var", "showvar", "listitemvar", "varerror", "bypassvar"}) {
            if (const char* name = element.Attribute(attribute)) {
                EXPECT_TRUE(resolves(name)) << element.Value() << " " << attribute << "=" << name;
                ++checked;
            }
        }
    });
    // The exact count keeps the walk from passing by finding nothing. Adding or removing a
    // reference in the text means changing it.
    EXPECT_EQ(checked, 30);
}

TEST(VariablesDescriptionTest, StatusScaleComesFromTheTreesTable) {
    TiXmlDocument document;
    document.Parse(GetVarsXMLText());
    const TiXmlElement* scale = Child(Child(document.RootElement(), "scales"), "scale", "quorvel_status");
    ASSERT_NE(scale, nullptr);
    // In the order of the status table: entry i is compared with the scale's value i and the
    // table's row i.
    const char* const identifiers[] = {"Off",        "NoDLL",      "InvalidLogin", "CreateFail",   "Configure",
                                       "BadChannel", "Initialize", "Ready",        "Running",      "WMError",
                                       "SyncError",  "NotUsed",    "Underrun",     "InvalidOutput"};
    std::size_t i = 0;
    for (const TiXmlElement* value = scale->FirstChildElement("value"); value;
         value = value->NextSiblingElement("value"), ++i) {
        // Fatal, since the table is indexed with i below.
        ASSERT_LT(i, std::size(kCloudWmStatusTable));
        EXPECT_STREQ(value->Attribute("id"), identifiers[i]);
        // The name shown is the text the tree writes for that status.
        EXPECT_STREQ(value->Attribute("name"), CloudWmStatusText(kCloudWmStatusTable[i].code));
    }
    // The loop alone would accept a scale that ends early; this requires all 14 values.
    EXPECT_EQ(i, std::size(identifiers));
}

}  // namespace
