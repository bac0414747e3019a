/*
 * Builds the XML text that describes the plugin's parameters, meters and panels, and hands it out
 * as one C string. BuildDescription writes the elements from top to bottom through an XmlText,
 * which keeps the open tags on a stack and derives indentation and end tags from it. Its calls
 * therefore have to nest exactly, with a Close for each Open, also across the loops and helper
 * functions that add to whatever element is open. The parts refer to each other by plain strings,
 * so an id has to be changed everywhere it is used.
 */
#include "plugin/control/VariablesDescription.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin/control/CloudState.hpp"

namespace quorvel {

namespace {

using Attributes = std::initializer_list<std::pair<const char*, std::string_view>>;

// One element a line, indented one blank per level, no line feed after the
// root's end tag; an element without children is its start tag directly
// followed by its end tag.
class XmlText {
public:
    // The tag goes on the stack after its start tag is written, so the element is indented by its
    // ancestors alone and its children one blank deeper. The stack keeps the pointer, not the
    // characters, so the tag has to live until Close; the literals used here do.
    XmlText& Open(const char* tag, Attributes attributes = {}) {
        StartTag(tag, attributes);
        open_.push_back(tag);
        return *this;
    }
    // Needs an open element. Popping before NewLine gives the end tag the indentation of its start
    // tag: with two elements open, the inner one's end tag gets one blank.
    XmlText& Close() {
        const char* tag = open_.back();
        open_.pop_back();
        NewLine();
        text_ += "</";
        text_ += tag;
        text_ += '>';
        return *this;
    }
    // Leaves the stack alone, so a Close after it ends the parent, not this element.
    XmlText& Leaf(const char* tag, Attributes attributes = {}) {
        StartTag(tag, attributes);
        text_ += "</";
        text_ += tag;
        text_ += '>';
        return *this;
    }
    // Moves the text out, so it has to be the last call on the object.
    std::string Take() { return std::move(text_); }

private:
    // Empty text means the root's start tag is next, which gets no line feed before it.
    void NewLine() {
        if (!text_.empty()) text_ += '\n';
        text_.append(open_.size(), ' ');
    }
    void StartTag(const char* tag, Attributes attributes) {
        NewLine();
        text_ += '<';
        text_ += tag;
        for (const auto& [name, value] : attributes) {
            text_ += ' ';
            text_ += name;
            text_ += "=\"";
            AppendEscaped(value);
            text_ += '"';
        }
        text_ += '>';
    }
    // Works in one pass over the source value, so the ampersand that begins an inserted entity is
    // not replaced again. A single quote can stay as it is because StartTag puts values in double
    // quotes. Tags and attribute names do not come through here and have to be valid XML names
    // already.
    void AppendEscaped(std::string_view value) {
        for (const char c : value) {
            switch (c) {
                case '&':
                    text_ += "&amp;";
                    break;
                case '<':
                    text_ += "&lt;";
                    break;
                case '>':
                    text_ += "&gt;";
                    break;
                case '"':
                    text_ += "&quot;";
                    break;
                default:
                    text_ += c;
            }
        }
    }

    std::string text_;
    std::vector<const char*> open_;
};

// The three log-on controls, in the settings workspace and in its
// process-diagram configuration alike.
void LogOnControls(XmlText& xml) {
    // Adds to the element the caller has open and leaves closing it to the caller.
    xml.Leaf("onoff", {{"var", "online_mode"}, {"showvar", "show.online_select"}})
        .Leaf("edit", {{"var", "online_login"}, {"showvar", "show.login"}, {"input_name", "login"}})
        .Leaf("password", {{"var", "online_passwd"}, {"showvar", "show.password"}, {"input_name", "password"}});
}

void ChannelCombo(XmlText& xml) {
    xml.Leaf("combo", {{"var", "channelname"}, {"showvar", "show.channelname"}, {"listitemvar", "channels_name"}});
}

std::string BuildDescription() {
    XmlText xml;
    xml.Open("process", {{"title", "Quorvel.RQ"}, {"default_name", ""}, {"preset_extension", "wm"}});
    xml.Leaf("defines");

    xml.Open("scales")
        .Leaf("scale", {{"mode", "float"},
                        {"id", "dB"},
                        {"unit", "dB"},
                        {"step", "0.1"},
                        {"min", "-6"},
                        {"max", "6"},
                        {"precision", "1"},
                        {"stepvminor", "1"},
                        {"stepvmajor", "2"}})
        .Leaf("scale", {{"mode", "bool"}, {"id", "on"}, {"checked", "On"}, {"unchecked", "Off"}})
        .Leaf("scale", {{"mode", "string"}, {"id", "string"}})
        .Leaf("scale", {{"mode", "password"}, {"id", "password"}})
        .Leaf("scale", {{"mode", "binary"}, {"id", "binary"}})
        .Leaf("scale", {{"mode", "int64"}, {"id", "channelid"}, {"step", "1"}, {"precision", "0"}});
    // The values follow kCloudWmStatusTable in its order, so an entry added there appears here
    // without a change. The variable status in the vu group picks this scale by its id.
    xml.Open("scale", {{"mode", "enum"}, {"id", "quorvel_status"}});
    for (const CloudWmStatusEntry& entry : kCloudWmStatusTable) {
        xml.Leaf("value", {{"id", entry.identifier}, {"name", entry.text}});
    }
    xml.Close();
    xml.Open("scale", {{"mode", "enum"}, {"id", "bs1770_vutype"}})
        .Leaf("value", {{"id", "Momentary"}, {"name", "Momentary"}})
        .Leaf("value", {{"id", "ShortTerm"}, {"name", "Short-Term"}})
        .Leaf("value", {{"id", "LongTerm"}, {"name", "Long-Term"}})
        .Close();
    xml.Close();

    // The controls' showvar paths, such as show.login, lead to fields of this struct through the
    // vu variable show.
    xml.Open("structs").Open("struct", {{"id", "show"}});
    for (const char* id : {"online_select", "login", "password", "channelname", "online_mode"}) {
        xml.Leaf("var", {{"id", id}, {"scale", "on"}, {"default", "true"}});
    }
    xml.Close()
        .Open("struct", {{"id", "peakhold"}})
        .Leaf("var", {{"id", "hold"}, {"scale", "dB"}})
        .Leaf("var", {{"id", "pk"}, {"scale", "dB"}})
        .Close()
        .Open("struct", {{"id", "peakhold_stereo"}})
        .Leaf("var", {{"id", "hold"}, {"channel", "2"}, {"scale", "dB"}})
        .Leaf("var", {{"id", "pk"}, {"channel", "2"}, {"scale", "dB"}})
        .Close()
        .Open("struct", {{"id", "vupeakhold_stereo"}});
    for (const char* id : {"hold", "pk", "vu"}) xml.Leaf("var", {{"id", id}, {"channel", "2"}, {"scale", "dB"}});
    // Ends the struct that the loop filled, then structs.
    xml.Close().Close();

    xml.Open("objects").Open("object", {{"id", "quorvel"}});
    // The input controls in both workspaces name these ids in their var attributes.
    xml.Open("preset")
        .Leaf("var", {{"id", "on"}, {"scale", "on"}, {"title", "On/Off"}})
        .Leaf("var", {{"id", "channelname"}, {"scale", "string"}, {"title", "Channel Name"}})
        .Leaf("var", {{"id", "online_mode"}, {"scale", "on"}, {"default", "false"}, {"title", "Use Online Service"}})
        .Leaf("var", {{"id", "online_login"}, {"scale", "string"}, {"title", "Login"}})
        .Leaf("var", {{"id", "online_passwd"}, {"scale", "password"}, {"title", "Password"}})
        .Close();
    // The metertext elements read their values from this group, and the channel combo takes its
    // list from channels_name.
    xml.Open("vu")
        .Leaf("var", {{"id", "online_possible"}, {"scale", "on"}})
        .Leaf("var", {{"id", "status"}, {"scale", "quorvel_status"}, {"title", "Status"}})
        .Leaf("var", {{"id", "error"}, {"scale", "on"}})
        .Leaf("var", {{"id", "display_error"}, {"scale", "on"}})
        .Leaf("var", {{"id", "cur_id"}, {"scale", "channelid"}, {"title", "ID"}})
        .Leaf("var", {{"id", "cur_channel"}, {"scale", "string"}, {"title", "Channel"}})
        .Leaf("var", {{"id", "channels_name"}, {"channel", "dynamic"}, {"scale", "string"}})
        .Leaf("var", {{"id", "showstatus"}, {"scale", "on"}})
        .Leaf("var", {{"id", "show"}, {"struct", "show"}})
        .Close();
    xml.Leaf("vupanel");

    // The first item encloses the other three, so the last three Close calls of this block end
    // Status, that outer item and the workspace.
    xml.Open("workspace", {{"id", "settings"}, {"flavor", "default"}})
        .Leaf("vu")
        .Open("item", {{"title", "QUORVEL Watermarking"}})
        .Open("item", {{"title", "Online Service Log-on"}});
    LogOnControls(xml);
    xml.Close().Open("item", {{"title", "Watermarking"}}).Leaf("onoff", {{"var", "on"}});
    ChannelCombo(xml);
    xml.Close()
        .Open("item", {{"title", "Status"}})
        .Leaf("metertext", {{"var", "status"}})
        .Leaf("metertext", {{"var", "cur_channel"}})
        .Leaf("metertext", {{"var", "cur_id"}})
        .Close()
        .Close()
        .Close();

    // The statevar and valuevar strings have ids of the vu group embedded in them, so renaming one
    // of those ids means editing these strings too.
    xml.Open("workspace", {{"id", "process_id_dyn"},
                           {"flavor", "workspace"},
                           {"bypassvar", "on"},
                           {"statevar", "status:display_error@Status"},
                           {"valuevar", "cur_channel@Channel|cur_id@ID"}})
        .Open("diagram", {{"title", "QUORVEL"}, {"row", "true"}})
        .Leaf("metertext", {{"var", "status"}, {"varerror", "display_error"}})
        .Leaf("metertext", {{"var", "cur_channel"}})
        .Close()
        .Leaf("vu")
        .Open("config", {{"mode", "Basic"}})
        .Open("row", {{"title", "QUORVEL Watermarking"}});
    LogOnControls(xml);
    xml.Close().Open("row", {{"title", "Watermarking"}});
    ChannelCombo(xml);
    // Ends the row, the config and the workspace.
    xml.Close().Close().Close();
    xml.Close().Close();  // object, objects

    xml.Leaf("preset")
        .Open("settings")
        .Leaf("object", {{"id", "wm"}, {"object", "quorvel"}, {"title", "QUORVEL Watermarking"}})
        .Close();
    // These meters stand outside the object and need a path to it. Its parts settings and wm
    // repeat the element and the id written just above, so a new id there has to be carried into
    // each path.
    xml.Open("statusbar")
        .Leaf("metertext", {{"var", "status"},
                            {"object_path", "vu.settings.wm"},
                            {"showvar", "/vu.settings.wm.showstatus"},
                            {"title", "QUORVEL"},
                            {"varerror", "/vu.settings.wm.display_error"}})
        .Leaf("metertext", {{"var", "cur_channel"}, {"object_path", "vu.settings.wm"}, {"title", "QUORVEL ID"}})
        .Close();
    xml.Leaf("vutable").Leaf("channelbar").Leaf("options");
    xml.Close();
    return xml.Take();
}

}  // namespace

// The first call builds the static text, once even if several threads arrive together. The pointer
// stays valid until static objects are destroyed at exit, and callers must not free it.
const char* GetVarsXMLText() {
    static const std::string text = BuildDescription();
    return text.c_str();
}

}  // namespace quorvel
