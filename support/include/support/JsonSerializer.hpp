#pragma once

// AL::Serializer over a JSON document (jsoncpp value tree).
//
// Writing: construct, call the record's serialize, then take ToString,
// ToStyledString or write a file. Reading: construct, call FromString or
// FromFile, then the record's serialize.
//
// Text output sorts the members of every object by name (the document keeps
// objects sorted), writes doubles in fixed-point notation with at most
// `precision` digits after the point, and escapes characters outside ASCII.
// Neither text form ends with a line break.
//
// Numbers are written and read in the classic locale ('.' as decimal point,
// no digit grouping), whatever locale the host makes global (C++ or C).
//
// Errors (AL::Exception): text that is not JSON (the parser's formatted
// messages), "can't open file <path>" and "can't write file <path>".

#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>

#include "support/Serializer.hpp"

namespace AL {

class JsonSerializer : public Serializer {
public:
    JsonSerializer();
    ~JsonSerializer() override;

    bool BeginMember(const std::string& name) override;
    void EndMember() override;
    void BeginContainer(Iterator& it) override;
    bool NextItem(Iterator& it) override;
    std::string ReadString() override;
    void WriteString(const std::string& value) override;
    void WriteInt(int32_t value) override;
    void WriteBool(bool value) override;
    void WriteInt64(int64_t value) override;
    void WriteDouble(double value) override;

    // Null document, current node the root, writing.
    void Clear();
    // Digits after the decimal point for doubles in the text output (15 by
    // default; negative counts as 0).
    void SetPrecision(int32_t precision);

    // Switch to reading and parse the text; the root becomes the current
    // node. An empty text only switches to reading. On a parse error the
    // document keeps its previous content.
    void FromString(const std::string& text);
    // As FromString with the content of a file. When the file cannot be
    // opened: throws if mustExist, otherwise only switches to reading.
    void FromFile(const std::string& path, bool mustExist);

    // The whole document, whatever the current node.
    std::string ToString() const;
    std::string ToStyledString() const;
    // Exactly the bytes of ToString / ToStyledString.
    void ToFile(const std::string& path) const;
    void ToStyledFile(const std::string& path) const;

private:
    Json::Value& Current();
    void Parse(const std::string& text);
    std::string Write(const std::string& indentation) const;

    Json::Value document_;
    // Path from the root to the current node; the entries point into
    // document_ and own nothing. Never empty: the root is always first.
    std::vector<Json::Value*> stack_;
    int32_t precision_ = 15;
};

}  // namespace AL
