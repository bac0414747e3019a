#pragma once

// Named-member serialization of records.
//
// A record names each of its members once in a function
// `void serialize(AL::Serializer&)`; the same function writes the record when
// the serializer is writing and reads it when the serializer is reading.
//
//   void Job::serialize(AL::Serializer& s)
//   {
//       if (s.BeginMember("name")) { AL::serialize(s, name); s.EndMember(); }
//       if (s.BeginMember("tags")) { AL::serialize(s, tags); s.EndMember(); }
//   }
//
// A member that is absent when reading keeps the value it had. Containers are
// walked with an Iterator: when writing, set its kind to "array" or "map"
// (and, for a map, its key before each NextItem); when reading, NextItem
// fills the key and reports the end.
//
// Errors: a member whose text is not a number throws AL::Exception
// "Wrong format"; a bool member with an unknown text throws AL::Exception
// "Invalid enum value <text>". A document of another shape than the record
// expects raises the JSON library's own exception (a std::exception).

#include <cstdint>
#include <list>
#include <locale>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>

#include "support/Exception.hpp"

namespace AL {

class Serializer {
public:
    // A read position inside a container; each implementation defines its own.
    class Cursor {
    public:
        virtual ~Cursor() = default;
    };

    // The cursor of one container, owned by the caller (usually on its stack).
    class Iterator {
    public:
        Iterator() = default;
        Iterator(const Iterator&) = delete;
        Iterator& operator=(const Iterator&) = delete;
        ~Iterator() = default;

        // "map" or "array": set by the caller before BeginContainer when
        // writing; not used when reading.
        std::string kind;
        // Member name of the current map entry: set by the caller before each
        // NextItem when writing a map; set by NextItem when reading (empty for
        // array elements).
        std::string key;
        // Read position: created by BeginContainer when reading, released by
        // the NextItem call that reports the end, or by the destructor when
        // the walk is abandoned early.
        std::unique_ptr<Cursor> position;
    };

    Serializer() = default;
    Serializer(const Serializer&) = delete;
    Serializer& operator=(const Serializer&) = delete;
    virtual ~Serializer() = default;

    // Writing: creates (or replaces by null) the member and makes it current;
    // returns true. Reading: makes the member current and returns true when it
    // exists; returns false otherwise.
    virtual bool BeginMember(const std::string& name) = 0;
    // Returns to the node that was current before the matching BeginMember or
    // successful NextItem.
    virtual void EndMember() = 0;
    virtual void BeginContainer(Iterator& it) = 0;
    // Writing: creates the next element and makes it current; returns true.
    // Reading: makes the next element current and returns true, or returns
    // false at the end of the container.
    virtual bool NextItem(Iterator& it) = 0;
    // The current node's text form.
    virtual std::string ReadString() = 0;
    virtual void WriteString(const std::string& value) = 0;
    virtual void WriteInt(int32_t value) = 0;
    virtual void WriteBool(bool value) = 0;
    virtual void WriteInt64(int64_t value) = 0;
    virtual void WriteDouble(double value) = 0;

    // Direction: a new serializer writes.
    bool IsWriting() const { return writing_; }
    bool IsReading() const { return !writing_; }

    // Reading: the current node's text, converted to T with an input string
    // stream; AL::Exception "Wrong format" when nothing can be extracted (the
    // value is then left unchanged). Writing: the value formatted with an
    // output string stream, written as a string. Both streams use the classic
    // locale, whatever locale the host has made global.
    template <class T>
    void SerializeAsText(T& value) {
        if (writing_) {
            std::ostringstream os;
            os.imbue(std::locale::classic());
            os << value;
            WriteString(os.str());
            return;
        }
        std::istringstream is(ReadString());
        is.imbue(std::locale::classic());
        T parsed{};
        is >> parsed;
        if (is.fail() || is.bad()) {
            Exception error;
            error.Throw("Wrong format");
        }
        value = parsed;
    }

protected:
    void SetWriting(bool writing) { writing_ = writing; }

private:
    bool writing_ = true;
};

void serialize(Serializer& s, std::string& value);
void serialize(Serializer& s, int& value);
void serialize(Serializer& s, long long& value);
// Written as the 64-bit integer with the same bits (values of 2^63 and more
// appear as negative JSON integers); reading wraps a negative text back.
void serialize(Serializer& s, unsigned long long& value);
void serialize(Serializer& s, double& value);
// Reading accepts "true", "1", "yes", "false", "0", "no" in any case.
void serialize(Serializer& s, bool& value);

// A JSON array, one element per list entry. Reading appends to the list.
template <class T>
void serialize(Serializer& s, std::list<T>& list) {
    Serializer::Iterator it;
    if (s.IsWriting()) {
        it.kind = "array";
        s.BeginContainer(it);
        for (T& item : list) {
            if (s.NextItem(it)) {
                serialize(s, item);
                s.EndMember();
            }
        }
        return;
    }
    s.BeginContainer(it);
    while (s.NextItem(it)) {
        list.emplace_back();
        try {
            serialize(s, list.back());
        } catch (...) {
            list.pop_back();  // no half-read element stays behind
            throw;
        }
        s.EndMember();
    }
}

// A JSON object, one member per entry in ascending key order; an empty map is
// written as null. Reading sets one entry per member and keeps the others.
template <class K, class V>
void serialize(Serializer& s, std::map<K, V>& map) {
    static_assert(std::is_same_v<K, std::string>, "map keys are member names");
    Serializer::Iterator it;
    if (s.IsWriting()) {
        it.kind = "map";
        s.BeginContainer(it);
        for (auto& [key, value] : map) {
            it.key = key;
            if (s.NextItem(it)) {
                serialize(s, value);
                s.EndMember();
            }
        }
        return;
    }
    s.BeginContainer(it);
    while (s.NextItem(it)) {
        V& value = map[it.key];
        value = V{};
        serialize(s, value);
        s.EndMember();
    }
}

}  // namespace AL
