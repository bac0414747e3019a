/*
 * Pins down the ownership rules of three small support types: the shared count behind AL::Ptr, the
 * handlers kept by AL::Event and AL::Event1, and the separate storage of copied AL::Buffer
 * objects. Helper records make the effects visible: one counts destructor runs in an outside int,
 * another logs handler calls in a vector. The list test sends pointers through JsonSerializer in
 * both directions, which fixes how an empty pointer looks in JSON.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/Buffer.hpp"
#include "support/Event.hpp"
#include "support/JsonSerializer.hpp"
#include "support/Ptr.hpp"

namespace {

// The counter belongs to the test, so it can still be read once the object is gone; it must
// outlive the object.
struct Counted {
    explicit Counted(int* deaths) : deaths(deaths) {}
    ~Counted() { ++*deaths; }
    int* deaths;
};

TEST(PtrTest, LastCopyDeletesTheObjectOnce) {
    int deaths = 0;
    {
        AL::Ptr<Counted> a(new Counted(&deaths));
        AL::Ptr<Counted> b = a;
        {
            AL::Ptr<Counted> c;
            c = b;
            EXPECT_EQ(a.UseCount(), 3);
            // The move hands over c's share instead of adding one: the count stays at 3 and c is
            // left empty.
            AL::Ptr<Counted> moved(std::move(c));
            EXPECT_EQ(a.UseCount(), 3);
            EXPECT_FALSE(c);
        }
        EXPECT_EQ(a.UseCount(), 2);
        a.Reset();
        EXPECT_EQ(deaths, 0);
        b = b;  // self-assignment keeps the object
        EXPECT_EQ(b.UseCount(), 1);
    }
    EXPECT_EQ(deaths, 1);

    AL::Ptr<Counted> empty;
    try {
        (void)empty->deaths;
        FAIL() << "no exception";
    } catch (const AL::Exception& e) {
        EXPECT_STREQ(e.what(), "Pointer with null value");
    }
}

struct Item {
    std::string name;
    void serialize(AL::Serializer& s) {
        if (s.BeginMember("name")) {
            AL::serialize(s, name);
            s.EndMember();
        }
    }
};

TEST(PtrTest, ListOfPointersWritesEmptyAsNullAndReadsFreshObjects) {
    std::list<AL::Ptr<Item>> items;
    items.emplace_back(new Item{"a"});
    items.emplace_back();
    AL::JsonSerializer writer;
    AL::serialize(writer, items);
    EXPECT_EQ(writer.ToString(), R"([{"name":"a"},null])");

    std::list<AL::Ptr<Item>> read;
    AL::JsonSerializer reader;
    reader.FromString(R"([{"name":"x"},{}])");
    AL::serialize(reader, read);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read.front()->name, "x");
    EXPECT_EQ(read.back()->name, "");  // created even without members
}

struct Target {
    void Bump() { order.push_back("bump"); }
    void Text(const std::string& t) { order.push_back(t); }
    std::vector<std::string> order;
};

TEST(EventTest, HandlersRunInSubscriptionOrder) {
    Target target;
    AL::Event event;
    AL::Event1<const std::string&> event1;
    event.Subscribe(new AL::Event::Handler<Target>(&target, &Target::Bump));
    event1.Subscribe(new AL::Event1<const std::string&>::Handler<Target>(&target, &Target::Text));
    // Two handler objects for the same method are two subscriptions, so one Raise logs "x" twice.
    event1.Subscribe(new AL::Event1<const std::string&>::Handler<Target>(&target, &Target::Text));
    event.Raise();
    event1.Raise("x");
    EXPECT_EQ(target.order, (std::vector<std::string>{"bump", "x", "x"}));
}

TEST(BufferTest, CopiesOwnTheirBytes) {
    AL::Buffer a;
    EXPECT_EQ(a.Data(), nullptr);
    a.Assign(std::string("abc"));
    AL::Buffer b(a);
    AL::Buffer c;
    c = a;
    ASSERT_NE(b.Data(), a.Data());
    ASSERT_NE(c.Data(), a.Data());
    b.Data()[0] = 'x';
    EXPECT_EQ(std::string(a.Data(), a.Size()), "abc");
    EXPECT_EQ(std::string(c.Data(), c.Size()), "abc");

    // Growing drops the old bytes; shrinking keeps the allocation.
    a.Resize(2);
    EXPECT_EQ(a.Capacity(), 3u);
    // 2 bytes fitted into the 3 allocated; 10 do not, and the new capacity is exactly 10.
    a.Resize(10);
    EXPECT_EQ(a.Capacity(), 10u);

    std::istringstream in("stream bytes");
    // With the read position at the end, Assign must still deliver the stream from its beginning.
    in.seekg(0, std::ios::end);
    a.Assign(in);
    EXPECT_EQ(std::string(a.Data(), a.Size()), "stream bytes");
    a.Assign(nullptr, 0);
    EXPECT_EQ(a.Size(), 0u);
    EXPECT_EQ(a.Data(), nullptr);
}

}  // namespace
