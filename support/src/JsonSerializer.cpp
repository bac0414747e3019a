#include "support/JsonSerializer.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

#include "support/LocaleFreeJson.hpp"

namespace AL {

namespace {

// Read position inside an object or an array of the document.
class JsonCursor : public Serializer::Cursor {
public:
    JsonCursor(Json::Value::iterator begin, Json::Value::iterator end, bool named)
        : current(begin), end(end), named(named) {}

    Json::Value::iterator current;
    Json::Value::iterator end;
    bool named;  // object members carry names, array elements do not
};

[[noreturn]] void Fail(const std::string& message) {
    Exception error;
    error.Throw(message);
}

}  // namespace

JsonSerializer::JsonSerializer() { stack_.push_back(&document_); }

JsonSerializer::~JsonSerializer() = default;

Json::Value& JsonSerializer::Current() { return *stack_.back(); }

bool JsonSerializer::BeginMember(const std::string& name) {
    Json::Value& node = Current();
    if (IsWriting()) {
        // operator[] turns a null node into an object; any other non-object
        // node makes the JSON library throw its logic error.
        Json::Value& member = node[name];
        member = Json::Value();
        stack_.push_back(&member);
        return true;
    }
    if (node.isNull()) {
        return false;
    }
    // find() accepts only objects (and null); other nodes throw the JSON
    // library's logic error, a shape error of the document.
    const Json::Value* member = node.find(name.data(), name.data() + name.size());
    if (member == nullptr) {
        return false;
    }
    // Reading never changes the document, so handing out a mutable pointer
    // to the member is safe.
    stack_.push_back(const_cast<Json::Value*>(member));
    return true;
}

void JsonSerializer::EndMember() {
    if (stack_.size() <= 1) {
        Fail("EndMember without a matching BeginMember or NextItem");
    }
    stack_.pop_back();
}

void JsonSerializer::BeginContainer(Iterator& it) {
    Json::Value& node = Current();
    if (IsWriting()) {
        if (it.kind == "map") {
            node = Json::Value();  // becomes an object with the first entry
        } else if (it.kind == "array") {
            node = Json::Value(Json::arrayValue);
        }
        return;
    }
    if (node.isObject() || node.isArray()) {
        it.position = std::make_unique<JsonCursor>(node.begin(), node.end(), node.isObject());
    } else {
        // Scalars and null have no elements.
        it.position = std::make_unique<JsonCursor>(Json::Value::iterator(), Json::Value::iterator(), false);
    }
}

bool JsonSerializer::NextItem(Iterator& it) {
    if (IsWriting()) {
        Json::Value& node = Current();
        if (it.kind == "map") {
            Json::Value& entry = node[it.key];
            entry = Json::Value();
            stack_.push_back(&entry);
            return true;
        }
        if (it.kind == "array") {
            stack_.push_back(&node.append(Json::Value()));
            return true;
        }
        Fail("Invalid container kind \"" + it.kind + "\", must be map or array");
    }
    auto* cursor = dynamic_cast<JsonCursor*>(it.position.get());
    // No cursor: no BeginContainer, or the end was already reported.
    if (cursor == nullptr || cursor->current == cursor->end) {
        it.position.reset();
        return false;
    }
    it.key = cursor->named ? cursor->current.name() : std::string();
    stack_.push_back(&*cursor->current);
    ++cursor->current;
    return true;
}

std::string JsonSerializer::ReadString() {
    // Strings give their text, null "", bools "true"/"false", integers their
    // decimal text, doubles 17 significant digits; arrays and objects throw
    // the JSON library's "Type is not convertible to string".
    return Current().asString();
}

void JsonSerializer::WriteString(const std::string& value) { Current() = Json::Value(value); }

void JsonSerializer::WriteInt(int32_t value) { Current() = Json::Value(static_cast<Json::Int>(value)); }

void JsonSerializer::WriteBool(bool value) { Current() = Json::Value(value); }

void JsonSerializer::WriteInt64(int64_t value) { Current() = Json::Value(static_cast<Json::Int64>(value)); }

void JsonSerializer::WriteDouble(double value) { Current() = Json::Value(value); }

void JsonSerializer::Clear() {
    document_ = Json::Value();
    stack_.assign(1, &document_);
    SetWriting(true);
}

void JsonSerializer::SetPrecision(int32_t precision) { precision_ = precision; }

void JsonSerializer::Parse(const std::string& text) {
    // Parse into a separate value so that a failure leaves the document as it
    // was; the classic reader allows comments and any value as the root.
    // Numbers are read in the classic locale whatever the host's locale.
    Json::Value parsed;
    std::string errors;
    bool ok = false;
    try {
        ok = Detail::ParseJson(text, parsed, errors);
    } catch (const Json::Exception& e) {
        // The reader throws, for instance, when nesting exceeds its depth limit.
        Fail(e.what());
    }
    if (!ok) {
        Fail(errors);
    }
    document_.swap(parsed);
    // Entries below the root pointed into the old content.
    stack_.assign(1, &document_);
    stack_.push_back(&document_);
}

void JsonSerializer::FromString(const std::string& text) {
    SetWriting(false);
    if (text.empty()) {
        return;
    }
    Parse(text);
}

void JsonSerializer::FromFile(const std::string& path, bool mustExist) {
    SetWriting(false);
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in) {
        if (mustExist) {
            Fail("can't open file " + path);
        }
        return;
    }
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        Fail("can't read file " + path);
    }
    Parse(content);
}

std::string JsonSerializer::Write(const std::string& indentation) const {
    Json::StreamWriterBuilder builder;
    builder["commentStyle"] = "None";
    builder["indentation"] = indentation;
    builder["precision"] = std::max(precision_, 0);
    builder["precisionType"] = "decimal";
    return Json::writeString(builder, document_);
}

std::string JsonSerializer::ToString() const { return Write(""); }

std::string JsonSerializer::ToStyledString() const { return Write("   "); }

namespace {

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!out) {
        Fail("can't open file " + path);
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (out.fail()) {
        Fail("can't write file " + path);
    }
}

}  // namespace

void JsonSerializer::ToFile(const std::string& path) const { WriteFile(path, ToString()); }

void JsonSerializer::ToStyledFile(const std::string& path) const { WriteFile(path, ToStyledString()); }

}  // namespace AL
