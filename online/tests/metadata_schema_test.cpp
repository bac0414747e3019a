/*
 * Three pieces are tested here: applying a schema to a metadata map, reading and writing the
 * schema itself, and loading metadata from a JSON file. ApplyMetadataSchema and LoadMetadataJson
 * both change the map they are given and report expected failures as negative results, while
 * malformed data or a null field throws. The tests therefore check the map after a call as well as
 * the result.
 */
#include "online/Schema.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/JsonSerializer.hpp"
#include "test_helpers/TempDirTest.hpp"

namespace {

using OnlineService::ApplyMetadataSchema;
using OnlineService::MetadataField;
using OnlineService::Schema;

// The letter case is stored as given, so a test can pass a spelling that the schema does not
// recognise.
AL::Ptr<MetadataField> Field(bool mandatory, const std::string& letterCase = "") {
    AL::Ptr<MetadataField> field(new MetadataField());
    field->mandatory = mandatory;
    field->letter_case = letterCase;
    return field;
}

TEST(ApplyMetadataSchemaTest, MandatoryCaseAndSize) {
    Schema schema;
    schema.value["a"] = Field(true);
    schema.value["b"] = Field(false, "upper");
    schema.value["c"] = Field(false, "Lower");  // not exactly "lower": unchanged
    struct Case {
        const char* name;
        std::map<std::string, std::string> metadata;
        int result;
        std::string errorName;
        std::map<std::string, std::string> after;
    };
    // Exactly the longest value that passes; one more byte makes it fail.
    const std::string max(256, 'x');
    std::string twoByte;  // 128 characters of 2 bytes, then one more byte
    for (int i = 0; i < 128; ++i) twoByte += "\xC3\xA9";
    // That makes 257 bytes but 129 characters, so a limit counted in characters would let it pass.
    twoByte += "x";
    // -11 is a mandatory name that is absent, -12 one that is empty, and -8 a value over 256
    // bytes. A failure at "a" leaves "b" in lower case. In the case of 257 bytes under an unknown
    // name, "b" is already upper case when -8 comes back, and no error name is given.
    const std::vector<Case> cases = {
        {"a missing stops before b", {{"b", "xy"}}, -11, "a", {{"b", "xy"}}},
        {"all there", {{"a", "v"}, {"b", "xy"}, {"c", "Ab"}}, 0, "", {{"a", "v"}, {"b", "XY"}, {"c", "Ab"}}},
        {"a empty", {{"a", ""}, {"b", "xy"}}, -12, "a", {{"a", ""}, {"b", "xy"}}},
        {"256 bytes pass", {{"a", max}}, 0, "", {{"a", max}}},
        {"257 bytes of an unknown name",
         {{"a", "v"}, {"b", "q"}, {"z", max + "x"}},
         -8,
         "",
         {{"a", "v"}, {"b", "Q"}, {"z", max + "x"}}},
        {"bytes, not characters", {{"a", twoByte}}, -8, "", {{"a", twoByte}}},
    };
    // Copied by value because the call changes c.metadata in place.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with old text to show that the call clears it, on success as well as with -8.
        std::string errorName = "stale";
        EXPECT_EQ(ApplyMetadataSchema(errorName, c.metadata, schema), c.result);
        EXPECT_EQ(errorName, c.errorName);
        EXPECT_EQ(c.metadata, c.after);
    }

    Schema optional;
    optional.value["a"] = Field(false);
    // An empty value is an error just for a mandatory field; here it passes.
    std::map<std::string, std::string> empty = {{"a", ""}};
    std::string errorName;
    EXPECT_EQ(ApplyMetadataSchema(errorName, empty, optional), 0);

    // A name whose field pointer is null throws instead of being treated as optional.
    optional.value["b"] = AL::Ptr<MetadataField>();
    EXPECT_THROW(ApplyMetadataSchema(errorName, empty, optional), AL::Exception);
}

TEST(SchemaTest, ReadingKeepsFieldsTheReplyDoesNotName) {
    Schema schema;
    AL::JsonSerializer reader;
    // The id comes as text and mandatory as "yes", and both are converted. The empty object for
    // "a" still creates a field, with its defaults.
    reader.FromString(R"({"id":"5","name":"news","description":"d","value":{)"
                      R"("b":{"mandatory":"yes","case":"upper","title":"B","type":"string","description":"bd"},)"
                      R"("a":{}}})");
    schema.serialize(reader);
    EXPECT_EQ(schema.id, 5);
    ASSERT_EQ(schema.value.size(), 2u);
    EXPECT_TRUE(schema.value["b"]->mandatory);
    EXPECT_EQ(schema.value["b"]->letter_case, "upper");
    EXPECT_FALSE(schema.value["a"]->mandatory);

    // A copy shares the fields.
    Schema copy = schema;
    // Just the pointers are copied, so changing a field through one schema shows in the other.
    EXPECT_EQ(copy.value["b"].Get(), schema.value["b"].Get());

    // A null value and an absent one both leave the two fields in place. The second text also
    // renames the schema, hence "name":"x" in the expected text below.
    for (const char* text : {R"({"value":null})", R"({"name":"x"})"}) {
        AL::JsonSerializer again;
        again.FromString(text);
        schema.serialize(again);
        EXPECT_EQ(schema.value.size(), 2u) << text;
    }

    AL::JsonSerializer writer;
    schema.value["c"] = AL::Ptr<MetadataField>();
    schema.serialize(writer);
    EXPECT_EQ(writer.ToString(),
              R"({"description":"d","id":5,"name":"x","value":{"a":{"case":"","description":"","mandatory":false,)"
              R"("title":"","type":""},"b":{"case":"upper","description":"bd","mandatory":true,"title":"B",)"
              R"("type":"string"},"c":null}})");
}

class LoadMetadataJsonTest : public TempDirTest {};

TEST_F(LoadMetadataJsonTest, FileCases) {
    std::map<std::string, std::string> metadata = {{"keep", "k"}, {"n", "old"}};
    // An absent file is a result of -1, not an exception, and the map stays as it was.
    EXPECT_EQ(OnlineService::LoadMetadataJson(Path("absent.json"), metadata), -1);
    EXPECT_EQ(metadata.size(), 2u);

    WriteRaw(Path("m.json"), Bytes{'{'});
    // Comments are accepted in the file. Numbers and booleans become text, null becomes an empty
    // string, "n" is overwritten and "keep", which the file does not name, stays.
    const std::string good = "// comment\n{\"n\": 3, \"b\": true, \"z\": null, \"s\": \"t\"}";
    WriteRaw(Path("good.json"), Bytes(good.begin(), good.end()));
    EXPECT_EQ(OnlineService::LoadMetadataJson(Path("good.json"), metadata), 0);
    EXPECT_EQ(metadata,
              (std::map<std::string, std::string>{{"keep", "k"}, {"n", "3"}, {"b", "true"}, {"z", ""}, {"s", "t"}}));

    try {
        // The file holds a lone opening brace, so parsing fails. The prefix alone is compared, as
        // the rest of the text comes from the parser.
        OnlineService::LoadMetadataJson(Path("m.json"), metadata);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Unable to parse JSON data - ", 0), 0u) << e.what();
    }
    // Both texts are valid JSON of the wrong shape: the top level must be an object, and a value
    // must not be one.
    for (const char* text : {"[1,2]", "{\"o\":{}}"}) {
        WriteRaw(Path("shape.json"), Bytes(text, text + std::strlen(text)));
        EXPECT_THROW(OnlineService::LoadMetadataJson(Path("shape.json"), metadata), std::exception) << text;
    }
}

}  // namespace
