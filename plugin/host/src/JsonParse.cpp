#include "plugin/host/JsonParse.hpp"

#include <rapidjson/error/en.h>
#include <rapidjson/istreamwrapper.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace quorvel {

namespace {

// Passes every event to the document and refuses to open an array or an
// object past the depth bound; the reader then stops with its termination
// error before it recurses any further.
class DepthBoundHandler {
public:
    explicit DepthBoundHandler(rapidjson::Document& document) : document_(document) {}

    bool Null() { return document_.Null(); }
    bool Bool(bool b) { return document_.Bool(b); }
    bool Int(int i) { return document_.Int(i); }
    bool Uint(unsigned u) { return document_.Uint(u); }
    bool Int64(int64_t i) { return document_.Int64(i); }
    bool Uint64(uint64_t u) { return document_.Uint64(u); }
    bool Double(double d) { return document_.Double(d); }
    bool RawNumber(const char* str, rapidjson::SizeType length, bool copy) {
        return document_.RawNumber(str, length, copy);
    }
    bool String(const char* str, rapidjson::SizeType length, bool copy) { return document_.String(str, length, copy); }
    bool Key(const char* str, rapidjson::SizeType length, bool copy) { return document_.Key(str, length, copy); }
    bool StartObject() { return Enter() && document_.StartObject(); }
    bool EndObject(rapidjson::SizeType members) {
        --depth_;
        return document_.EndObject(members);
    }
    bool StartArray() { return Enter() && document_.StartArray(); }
    bool EndArray(rapidjson::SizeType elements) {
        --depth_;
        return document_.EndArray(elements);
    }

private:
    bool Enter() { return ++depth_ <= kMaxJsonDepth; }

    rapidjson::Document& document_;
    unsigned depth_ = 0;
};

template <typename InputStream>
rapidjson::ParseResult Parse(rapidjson::Document& document, InputStream& stream) {
    rapidjson::ParseResult result;
    // Populate moves the parsed value into the document only when the
    // generator succeeds; a failed parse leaves the document as it was.
    auto generator = [&stream, &result](rapidjson::Document& target) {
        DepthBoundHandler handler(target);
        rapidjson::Reader reader;
        result = reader.Parse<rapidjson::kParseDefaultFlags>(stream, handler);
        return !result.IsError();
    };
    document.Populate(generator);
    return result;
}

}  // namespace

rapidjson::ParseResult ParseJsonBounded(rapidjson::Document& document, std::istream& in) {
    rapidjson::IStreamWrapper stream(in);
    return Parse(document, stream);
}

rapidjson::ParseResult ParseJsonBounded(rapidjson::Document& document, std::string_view text) {
    rapidjson::MemoryStream stream(text.data(), text.size());
    return Parse(document, stream);
}

const char* JsonParseErrorText(rapidjson::ParseErrorCode code) { return rapidjson::GetParseError_En(code); }

}  // namespace quorvel
