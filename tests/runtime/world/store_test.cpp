// The store: registers of keyed records, lookups, seeding and owner scoping.
#include "runtime/world/store.hpp"

#include <gtest/gtest.h>

#include "runtime/server.hpp"
#include "support/twin_harness.hpp"

namespace tamsel {
namespace {

Record Rec(json::object fields) { return MakeRecord(std::move(fields)); }

std::vector<std::string> Ids(const std::vector<Record>& records) {
  std::vector<std::string> ids;
  for (const auto& r : records) ids.emplace_back(r->at("id").as_string());
  return ids;
}

TEST(Store, UnwrittenRegistersReadEmpty) {
  Store s;
  EXPECT_EQ(s.Get("state_x", "k"), nullptr);
  EXPECT_EQ(s.GetGlobal("state_x", "k"), nullptr);
  EXPECT_EQ(s.Lookup("state_x", "id", "k"), nullptr);
  EXPECT_TRUE(s.All("state_x").empty());
  EXPECT_TRUE(s.AllGlobal("state_x").empty());
  EXPECT_TRUE(s.Keys("state_x").empty());
  s.Delete("state_x", "k");
  EXPECT_TRUE(s.Keys("state_x").empty());
}

TEST(Store, KeysAreInByteOrder) {
  Store s;
  for (const char* key : {"adr_2", "\xC3\xA9", "adr_10", "a", "Z", "adr_1"}) s.Put("state_address", key, Rec({}));
  EXPECT_EQ(s.Keys("state_address"),
            (std::vector<std::string>{"Z", "a", "adr_1", "adr_10", "adr_2", "\xC3\xA9"}));
}

TEST(Store, HoldsRecordsByReference) {
  Store s;
  Record first = Rec({{"id", "adr_1"}, {"n", 1}});
  s.Put("state_address", "adr_1", first);
  EXPECT_EQ(s.Get("state_address", "adr_1"), first);
  EXPECT_EQ(s.All("state_address").front(), first);

  Record second = Rec({{"id", "adr_1"}, {"n", 2}});
  s.Put("state_address", "adr_1", second);
  EXPECT_EQ(s.Get("state_address", "adr_1"), second);
  EXPECT_EQ(first->at("n"), 1);  // replaced, not changed

  // Registers are separate; deleting an absent key leaves the rest.
  s.Put("state_postcard", "adr_1", first);
  s.Delete("state_address", "adr_9");
  s.Delete("state_address", "adr_1");
  EXPECT_EQ(s.Get("state_address", "adr_1"), nullptr);
  EXPECT_EQ(s.Get("state_postcard", "adr_1"), first);

  s.Put("state_address", "x", nullptr);
  EXPECT_TRUE(s.Keys("state_address").empty());
}

TEST(Store, LookupByKeyThenByField) {
  Store s;
  s.Put("r", "", Rec({{"id", ""}}));
  s.Put("r", "k2", Rec({{"id", "X"}, {"tag", "k2"}}));
  s.Put("r", "k1", Rec({{"id", "X"}, {"tag", "k1"}}));
  s.Put("r", "adr_1", Rec({{"id", "other"}, {"tag", "adr_1"}}));
  s.Put("r", "k3", Rec({{"id", 5}, {"tag", "k3"}}));
  s.Put("r", "k4", Rec({{"tag", "k4"}}));
  s.Put("r", "k5", Rec({{"id", json::array{"Y"}}, {"tag", "k5"}}));

  const std::pair<std::string, std::string> cases[] = {
      {"adr_1", "adr_1"},  // the key wins over every id
      {"X", "k1"},         // two records carry X: the smaller key
      {"other", "adr_1"},
      {"", ""},            // the empty value finds nothing, even the empty key
      {"5", ""},           // a non-text id never matches
      {"Y", ""},
      {"absent", ""},
  };
  for (const auto& [value, wantTag] : cases) {
    Record found = s.Lookup("r", "id", value);
    if (wantTag.empty()) {
      EXPECT_EQ(found, nullptr) << value;
    } else {
      ASSERT_NE(found, nullptr) << value;
      EXPECT_EQ(found->at("tag"), wantTag.c_str()) << value;
    }
  }
}

TEST(Store, SeedMergesFieldsInPlace) {
  Store s;
  s.Put("state_address", "adr_1", Rec({{"id", "adr_1"}, {"name", "Ann"}, {"city", "Oslo"}}));
  Record earlier = s.Get("state_address", "adr_1");

  Record incoming = Rec({{"city", "Bergen"}, {"zip", "5003"}});
  EXPECT_EQ(s.PostMergeFields("state_address", "adr_1", *incoming),
            (std::set<std::string>{"city", "id", "name", "zip"}));
  Record fresh = Rec({{"id", "adr_2"}, {"name", "Bo"}});
  EXPECT_EQ(s.PostMergeFields("state_address", "adr_2", *fresh), (std::set<std::string>{"id", "name"}));

  s.Seed({{"state_address", {{"adr_1", incoming}, {"adr_2", fresh}}}});

  // The stored record is the one obtained earlier, now merged.
  EXPECT_EQ(s.Get("state_address", "adr_1"), earlier);
  EXPECT_EQ(*earlier, (json::object{{"id", "adr_1"}, {"name", "Ann"}, {"city", "Bergen"}, {"zip", "5003"}}));
  // A new key stores the incoming record itself, unchanged.
  EXPECT_EQ(s.Get("state_address", "adr_2"), fresh);
  EXPECT_EQ(*fresh, (json::object{{"id", "adr_2"}, {"name", "Bo"}}));

  // Seeding a record onto itself changes nothing; a null record is passed over.
  s.Seed({{"state_address", {{"adr_2", fresh}, {"adr_3", nullptr}}}});
  EXPECT_EQ(*fresh, (json::object{{"id", "adr_2"}, {"name", "Bo"}}));
  EXPECT_EQ(s.Keys("state_address"), (std::vector<std::string>{"adr_1", "adr_2"}));
}

// Every way a key or an "id" text comes and goes: puts, replacements,
// deletes, a seed merge that changes a record's id in place, and Clear.
TEST(Store, IdTakenFollowsKeysAndIds) {
  Store s;
  s.Put("r", "k1", Rec({{"id", "a"}}));
  s.Put("r", "k2", Rec({{"id", "a"}}));
  s.Put("r", "k3", Rec({{"id", 5}}));
  s.Put("other", "k4", Rec({{"id", "d"}}));
  auto taken = [&s](std::vector<std::string> ids) {
    std::vector<std::string> out;
    for (const std::string& id : ids) {
      if (s.IdTaken("r", id)) out.push_back(id);
    }
    return out;
  };
  const std::vector<std::string> probe{"a", "b", "c", "d", "5", "k1", "k2", "k3", "k4"};
  EXPECT_EQ(taken(probe), (std::vector<std::string>{"a", "k1", "k2", "k3"}));

  s.Delete("r", "k1");  // k2 still carries "a"
  EXPECT_EQ(taken(probe), (std::vector<std::string>{"a", "k2", "k3"}));
  s.Put("r", "k2", Rec({{"id", "b"}}));  // replaced: "a" is free
  EXPECT_EQ(taken(probe), (std::vector<std::string>{"b", "k2", "k3"}));
  s.Seed({{"r", {{"k2", Rec({{"id", "c"}})}}}});  // merged in place
  EXPECT_EQ(taken(probe), (std::vector<std::string>{"c", "k2", "k3"}));
  s.Retire("r", "k3", Rec({{"id", "b"}}));  // retired records count
  EXPECT_EQ(taken(probe), (std::vector<std::string>{"b", "c", "k2", "k3"}));
  s.Clear();
  EXPECT_EQ(taken(probe), std::vector<std::string>{});
}

TEST(Store, IdTakenInAnyOwnersSpace) {
  Store s;
  s.SetOwnerScoped({{"state_note", "owner"}});
  s.Put("state_note", "n1", Rec({{"id", "x"}, {"owner", "carol"}}));
  s.SetActor("bob");
  EXPECT_TRUE(s.IdTaken("state_note", "n1"));
  EXPECT_TRUE(s.IdTaken("state_note", "x"));
  EXPECT_FALSE(s.IdTaken("state_note", "n2"));
  EXPECT_FALSE(s.IdTaken("state_global", "n1"));
}

// A retired record is read like any other, is told apart by Retired and
// LookupUnretired, and takes a seed as an empty key does.
TEST(Store, RetiredRecords) {
  Store s;
  s.Put("r", "k0", Rec({{"id", "x"}, {"tag", "k0"}}));
  s.Retire("r", "k0", Rec({{"id", "x"}, {"tag", "k0"}, {"deleted", true}}));
  s.Put("r", "k1", Rec({{"id", "x"}, {"tag", "k1"}}));
  s.Retire("r", "x", Rec({{"id", "y"}, {"tag", "x"}}));
  s.Retire("r", "k2", nullptr);  // passed over

  EXPECT_EQ(s.Get("r", "k0")->at("deleted"), true);
  EXPECT_EQ(s.Keys("r"), (std::vector<std::string>{"k0", "k1", "x"}));
  EXPECT_EQ(s.All("r").size(), 3u);
  EXPECT_TRUE(s.Retired("r", "k0"));
  EXPECT_FALSE(s.Retired("r", "k1"));
  EXPECT_FALSE(s.Retired("r", "k2"));
  EXPECT_EQ(s.Lookup("r", "id", "x")->at("tag"), "x");  // the key first
  EXPECT_EQ(s.LookupUnretired("r", "id", "x")->at("tag"), "k1");
  EXPECT_EQ(s.LookupUnretired("r", "id", "y"), nullptr);

  // A seed lands on a retired key as on an empty one.
  Record incoming = Rec({{"tag", "seeded"}});
  EXPECT_EQ(s.seedTarget("r", "k0", *incoming), nullptr);
  EXPECT_EQ(s.PostMergeFields("r", "k0", *incoming), (std::set<std::string>{"tag"}));
  s.Seed({{"r", {{"k0", incoming}}}});
  EXPECT_EQ(s.Get("r", "k0"), incoming);
  EXPECT_FALSE(s.Retired("r", "k0"));
  // A put ends the retirement too; a seed then merges as usual.
  s.Put("r", "x", Rec({{"id", "y"}}));
  EXPECT_FALSE(s.Retired("r", "x"));
  s.Seed({{"r", {{"x", Rec({{"tag", "merged"}})}}}});
  EXPECT_EQ(*s.Get("r", "x"), (json::object{{"id", "y"}, {"tag", "merged"}}));
}

TEST(Store, OwnerScopedRegistersKeepOwnersApart) {
  Store s;
  s.SetOwnerScoped({{"state_note", "owner"}});
  ASSERT_NE(s.ownerField("state_note"), nullptr);
  EXPECT_EQ(*s.ownerField("state_note"), "owner");
  EXPECT_EQ(s.ownerField("state_other"), nullptr);

  s.SetActor("alice");
  Record mine = Rec({{"id", "n1"}});
  s.Put("state_note", "n1", mine);
  EXPECT_EQ(mine->at("owner"), "alice");  // the actor is written into the record
  // Naming another owner stores in that owner's space, whoever the actor is;
  // an owner field that is no text, or empty, counts as none.
  s.Put("state_note", "n2", Rec({{"id", "n2"}, {"owner", "carol"}}));
  s.Put("state_note", "n3", Rec({{"id", "n3"}, {"owner", 7}}));
  s.Put("state_note", "n4", Rec({{"id", "n4"}, {"owner", ""}}));
  EXPECT_EQ(s.Keys("state_note"), (std::vector<std::string>{"n1", "n3", "n4"}));
  EXPECT_EQ(s.Get("state_note", "n3")->at("owner"), "alice");
  EXPECT_EQ(s.Get("state_note", "n2"), nullptr);

  s.SetActor("bob");
  EXPECT_EQ(s.Get("state_note", "n1"), nullptr);
  EXPECT_EQ(s.Lookup("state_note", "id", "n1"), nullptr);
  EXPECT_TRUE(s.All("state_note").empty());
  EXPECT_EQ(s.GetGlobal("state_note", "n1"), mine);
  EXPECT_EQ(Ids(s.AllGlobal("state_note")), (std::vector<std::string>{"n1", "n3", "n4", "n2"}));
  // Bob's record under the same key leaves Alice's alone, and so does his delete.
  s.Put("state_note", "n1", Rec({{"id", "bob's"}}));
  s.Delete("state_note", "n1");
  s.Delete("state_note", "n1");
  EXPECT_EQ(s.GetFor("state_note", "alice", "n1"), mine);
  EXPECT_EQ(Ids(s.AllFor("state_note", "carol")), (std::vector<std::string>{"n2"}));

  // Global registers ignore the actor.
  s.Put("state_global", "g", Rec({{"id", "g"}}));
  s.SetActor("alice");
  EXPECT_NE(s.Get("state_global", "g"), nullptr);
  EXPECT_FALSE(s.Get("state_global", "g")->contains("owner"));
}

TEST(Store, SeedingAnOwnerScopedRegisterMergesInTheNamedOwnersSpace) {
  Store s;
  s.SetOwnerScoped({{"state_note", "owner"}});
  Record carols = Rec({{"id", "n1"}, {"owner", "carol"}, {"text", "old"}, {"pin", true}});
  s.Put("state_note", "n1", carols);
  s.SetActor("alice");
  Record alices = Rec({{"id", "n1"}, {"text", "alice's"}});
  s.Put("state_note", "n1", alices);

  Record toCarol = Rec({{"owner", "carol"}, {"text", "new"}});
  Record toActor = Rec({{"text", "merged"}});
  EXPECT_EQ(s.seedTarget("state_note", "n1", *toCarol), carols);
  EXPECT_EQ(s.seedTarget("state_note", "n1", *toActor), alices);
  EXPECT_EQ(s.PostMergeFields("state_note", "n1", *toCarol), (std::set<std::string>{"id", "owner", "pin", "text"}));

  s.Seed({{"state_note", {{"n1", toCarol}}}});
  EXPECT_EQ(*carols, (json::object{{"id", "n1"}, {"owner", "carol"}, {"text", "new"}, {"pin", true}}));
  EXPECT_EQ(alices->at("text"), "alice's");
  s.Seed({{"state_note", {{"n1", toActor}}}});
  EXPECT_EQ(*alices, (json::object{{"id", "n1"}, {"owner", "alice"}, {"text", "merged"}}));
}

TEST(Store, ClearDropsRecordsAndKeepsScopingAndActor) {
  Store s;
  s.SetOwnerScoped({{"state_note", "owner"}});
  s.SetActor("alice");
  s.Put("state_note", "n1", Rec({}));
  s.Put("state_global", "g", Rec({}));
  s.Clear();
  EXPECT_TRUE(s.AllGlobal("state_note").empty());
  EXPECT_TRUE(s.All("state_global").empty());
  EXPECT_EQ(s.Actor(), "alice");
  Record r = Rec({});
  s.Put("state_note", "n1", r);
  EXPECT_EQ(r->at("owner"), "alice");

  s.SetActor("");
  EXPECT_EQ(s.Actor(), "member");
}

// An index by "n" (a number; other values do not rank), listing only records
// without "hidden".
IndexSpec ByN(bool descending) {
  IndexSpec spec;
  spec.name = "by n";
  spec.descending = descending;
  spec.place = [](const json::object& r) {
    const json::value* n = r.if_contains("n");
    const bool ranked = n != nullptr && n->is_int64();
    return IndexPlace{r.if_contains("hidden") == nullptr, ranked, ranked ? n->get_int64() : 0, 0};
  };
  return spec;
}

std::vector<std::string> Walk(const Store& s) {
  std::vector<std::string> keys;
  for (const StoredRecord* r : *s.Index("reg", "by n")) keys.push_back(r->key());
  return keys;
}

TEST(StoreIndex, KeepsItsOrderThroughEveryWrite) {
  Store s;
  s.SetIndexes({{"reg", {ByN(false)}}});
  EXPECT_EQ(s.Index("reg", "other"), nullptr);
  EXPECT_EQ(s.Index("elsewhere", "by n"), nullptr);
  EXPECT_TRUE(s.Index("reg", "by n")->empty());

  s.Put("reg", "c", Rec({{"n", 2}, {"id", "x"}}));
  s.Put("reg", "a", Rec({{"n", 2}, {"id", "x"}}));  // ties on rank and id: by key
  s.Put("reg", "b", Rec({{"n", 2}, {"id", "w"}}));  // the smaller id first
  s.Put("reg", "d", Rec({{"n", 1}}));
  s.Put("reg", "e", Rec({{"n", "no"}}));  // unranked: last
  s.Put("reg", "f", Rec({{"n", 0}, {"hidden", true}}));
  EXPECT_EQ(Walk(s), (std::vector<std::string>{"d", "b", "a", "c", "e"}));
  EXPECT_EQ(s.Index("reg", "by n")->unranked(), 1u);

  s.Put("reg", "d", Rec({{"n", 9}}));  // replaced: moves
  s.Delete("reg", "b");
  s.Put("reg", "e", Rec({{"n", 5}}));  // now ranked
  EXPECT_EQ(Walk(s), (std::vector<std::string>{"a", "c", "e", "d"}));
  EXPECT_EQ(s.Index("reg", "by n")->unranked(), 0u);

  // Seeding merges into the stored record in place; the index moves it by
  // what it was indexed under, not by what the record now reads.
  s.Seed({{"reg", {{"a", Rec({{"n", 7}})}, {"c", Rec({{"hidden", true}})}}}});
  EXPECT_EQ(Walk(s), (std::vector<std::string>{"e", "a", "d"}));

  s.Clear();
  EXPECT_TRUE(s.Index("reg", "by n")->empty());
  s.Put("reg", "z", Rec({{"n", 1}}));
  EXPECT_EQ(Walk(s), (std::vector<std::string>{"z"}));
}

TEST(StoreIndex, DescendingBoundsAndRecordsStoredBefore) {
  Store s;
  for (const char* key : {"k1", "k2", "k3"}) s.Put("reg", key, Rec({{"n", 3}, {"id", key}}));
  s.Put("reg", "k0", Rec({{"n", 5}, {"id", "k1"}}));
  s.SetIndexes({{"reg", {ByN(true)}}});  // indexes what is stored already
  EXPECT_EQ(Walk(s), (std::vector<std::string>{"k0", "k3", "k2", "k1"}));
  const OrderedIndex& index = *s.Index("reg", "by n");
  // Bounds by place and id alone.
  EXPECT_EQ((*index.upperBound(IndexPlace{true, true, 3, 0}, "k3"))->key(), "k2");
  EXPECT_EQ((*index.lowerBound(IndexPlace{true, true, 3, 0}, "k3"))->key(), "k3");
  EXPECT_EQ(index.upperBound(IndexPlace{true, true, 3, 0}, "k1"), index.end());
  // The id index: every record of an id, by key.
  std::vector<std::string> keys;
  for (const StoredRecord* r : s.WithId("reg", "k1")) keys.push_back(r->key());
  EXPECT_EQ(keys, (std::vector<std::string>{"k0", "k1"}));
}

TEST(Store, ServerInstallsScopingAndResetEmptiesTheStore) {
  TwinSpec spec;
  spec.OwnerScoped = {{"state_note", "owner"}};
  auto server = testing::MakeServer(spec);
  {
    auto locked = server->LockWorld();
    Store& s = locked.store();
    ASSERT_NE(s.ownerField("state_note"), nullptr);
    s.Put("state_note", "n1", Rec({}));
  }
  EXPECT_EQ(testing::Serve(*server, "POST", "/_tamsel/reset").status, 204);
  auto locked = server->LockWorld();
  EXPECT_TRUE(locked.store().AllGlobal("state_note").empty());
  EXPECT_NE(locked.store().ownerField("state_note"), nullptr);
}

}  // namespace
}  // namespace tamsel
