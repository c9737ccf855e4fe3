// Stored records in blocks of their own: what they hold, what reading and
// copying them costs the heap, and the in-place merge of seeding.
#include "runtime/world/record_memory.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cstdint>
#include <string>

#include "runtime/world/store.hpp"

namespace tamsel {
namespace {

// Heap bytes in use. Reads 0 under a sanitizer's allocator, where the
// bounds below hold trivially.
long long HeapInUse() { return static_cast<long long>(mallinfo2().uordblks); }

// Far below what the loops below would leak if a copy or a merge kept its
// bytes: 10,000 rounds of a kilobyte or more each.
constexpr long long kSlack = 256 * 1024;

json::object AddressLike() {
  return json::parse(R"({"id": "adr_00000000000f4240", "object": "address",
      "address_line1": "185 BERRY ST SUITE 6100", "address_line2": null,
      "address_city": "SAN FRANCISCO", "address_state": "CA", "address_zip": "94107",
      "address_country": "UNITED STATES", "name": "AVA STONE", "company": null,
      "phone": null, "email": null, "description": null, "metadata": {},
      "date_created": "2026-01-02T03:04:05.678Z", "date_modified": "2026-01-02T03:04:05.678Z",
      "recipient_moved": false})")
      .as_object();
}

// More members than Boost.JSON keeps without a hash index.
json::object Wide() {
  json::object o;
  for (int i = 0; i < 40; ++i) {
    o["member_" + std::to_string(i)] = i % 2 == 0 ? json::value(i) : json::value("text " + std::string(i, 'x'));
  }
  return o;
}

TEST(CompactRecord, HoldsTheFieldsInTheirOrder) {
  const std::vector<std::pair<const char*, json::object>> cases = {
      {"empty", json::object()},
      {"scalars", json::parse(R"({"i": -7, "u": 18446744073709551615, "d": 0.5, "t": true, "n": null})").as_object()},
      {"short and long texts", json::parse(R"({"s": "abc", "m": "fifteen chars!!", "l": ")" + std::string(300, 'z') +
                                           R"(", "u": "\u00e9\u4e2d\ud83d\ude00", "": "empty key"})")
                                   .as_object()},
      {"nested", json::parse(R"({"to": {"name": "A", "metadata": {"k": "v"}}, "list": [1, "two", {"three": [3]}, []],
                                 "empty": {}})")
                     .as_object()},
      {"address", AddressLike()},
      {"wide", Wide()},
  };
  for (const auto& [name, fields] : cases) {
    SCOPED_TRACE(name);
    const std::shared_ptr<json::object> record = CompactRecord(fields);
    EXPECT_EQ(*record, fields);
    EXPECT_EQ(json::serialize(*record), json::serialize(fields));
    for (const auto& member : fields) {
      const json::value* found = record->if_contains(member.key());
      ASSERT_NE(found, nullptr) << member.key();
      EXPECT_EQ(*found, member.value());
    }
    EXPECT_EQ(record->if_contains("absent"), nullptr);
  }
}

// The lowest and highest addresses of the memory a value owns: tables,
// keys, texts past the few kept inline.
struct Span {
  std::uintptr_t lo = UINTPTR_MAX;
  std::uintptr_t hi = 0;
  void Add(const void* p, std::size_t n) {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    lo = std::min(lo, at);
    hi = std::max(hi, at + n);
  }
  void Add(const json::value& v) {
    if (const json::object* o = v.if_object()) {
      Add(*o);
    } else if (const json::array* a = v.if_array()) {
      if (!a->empty()) Add(a->data(), a->size() * sizeof(json::value));
      for (const auto& e : *a) Add(e);
    } else if (const json::string* s = v.if_string()) {
      // A text inline in its value lies inside its parent's table.
      Add(s->data(), s->size());
    }
  }
  void Add(const json::object& o) {
    for (const auto& member : o) {
      Add(&member, sizeof(member));
      Add(member.key().data(), member.key().size());
      Add(member.value());
    }
  }
};

TEST(CompactRecord, LiesInOneBlockOfTheMeasuredSize) {
  for (const json::object& fields : {AddressLike(), Wide()}) {
    const std::shared_ptr<json::object> record = CompactRecord(fields);
    Span span;
    span.Add(record.get(), sizeof(json::object));
    span.Add(*record);
    EXPECT_LE(span.hi - span.lo, CompactRecordBytes(fields));
  }
  EXPECT_LT(CompactRecordBytes(AddressLike()), 1200u);
}

TEST(CompactRecord, CopiesDoNotGrowTheRecord) {
  const std::shared_ptr<const json::object> record = CompactRecord(AddressLike());
  const std::string written = json::serialize(*record);
  const long long before = HeapInUse();
  for (int i = 0; i < 10000; ++i) {
    // As a handler copies a stored record for its reply, and adds to it.
    json::object copy = *record;
    copy["address_line2"] = "a text long enough to need memory of its own " + std::to_string(i);
    copy["extra"] = json::object{{"n", i}};
    json::value asValue(*record);
    ASSERT_EQ(copy.at("id"), record->at("id"));
  }
  EXPECT_LT(HeapInUse() - before, kSlack);
  EXPECT_EQ(json::serialize(*record), written);
}

TEST(CompactRecord, CopiesOutliveTheRecord) {
  std::shared_ptr<const json::object> record = CompactRecord(AddressLike());
  json::object copy = *record;
  json::value nested(record->at("metadata"));
  record.reset();
  copy["name"] = "SOMEONE ELSE ENTIRELY, LONG NAME";
  copy.erase("date_modified");
  EXPECT_EQ(copy.at("address_line1"), "185 BERRY ST SUITE 6100");
  EXPECT_EQ(copy.at("name"), "SOMEONE ELSE ENTIRELY, LONG NAME");
  EXPECT_TRUE(nested.is_object());
}

TEST(CompactRecord, SeedMergesInPlaceWithoutGrowing) {
  Store store;
  const Record stored = MakeRecord(AddressLike());
  store.Put("state_address", "adr_00000000000f4240", stored);

  auto merge = [&store](json::object fields) {
    SeedDocument doc;
    doc["state_address"]["adr_00000000000f4240"] = MakeRecord(std::move(fields));
    store.Seed(doc);
  };
  merge({{"name", "FIRST"}});
  const long long before = HeapInUse();
  for (int i = 0; i < 10000; ++i) {
    merge({{"description", "seeded description number " + std::to_string(i)},
           {"metadata", json::object{{"round", std::to_string(i) + " of ten thousand, as text"}}}});
  }
  EXPECT_LT(HeapInUse() - before, kSlack);

  // Merged into the record stored at first, which the earlier reference sees.
  EXPECT_EQ(store.Get("state_address", "adr_00000000000f4240"), stored);
  EXPECT_EQ(stored->at("name"), "FIRST");
  EXPECT_EQ(stored->at("description"), "seeded description number 9999");
  EXPECT_EQ(stored->at("metadata"), (json::object{{"round", "9999 of ten thousand, as text"}}));
  EXPECT_EQ(stored->at("address_line1"), "185 BERRY ST SUITE 6100");
  EXPECT_EQ(stored->size(), AddressLike().size());

  // A new member grows the record past the room its block was made with.
  merge({{"added", "a member the record did not have before"}});
  EXPECT_EQ(stored->at("added"), "a member the record did not have before");
  EXPECT_EQ(stored->at("id"), "adr_00000000000f4240");
}

}  // namespace
}  // namespace tamsel
