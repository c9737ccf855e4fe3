// The world's records, grouped into named registers and keyed by text within
// each. A register is either global (every actor sees the same records) or
// owner-scoped (records are kept apart per owner, and ordinary reads and
// writes see only the current actor's space). The store also carries the
// current actor: the user on whose behalf the step in progress acts.
//
// Records are held by shared reference: the store copies nothing on write or
// read, and what its reads return are the stored records themselves. A caller
// that wants to change a record builds a new one and stores it with Put.
// Seeding is the exception: it merges fields into a stored record in place,
// so a reference obtained earlier sees the merged fields; but while records
// are held for reading without the world lock (HoldForReading), it merges
// into a copy and stores that instead.
//
// A record can be stored retired: kept for the records that still name it,
// and read like any other, but a seed for its key lands as on an empty key,
// and readers that want only current records pass it over (Retired,
// LookupUnretired). Storing anything else under the key ends the retirement.
//
// The store indexes every record's "id" text, so that a new identifier can be
// checked against every key and id of a register without a scan (IdTaken),
// and a record found by its id without one (Lookup, WithId). It also keeps
// the ordered indexes a model declares for a register (ordered_index.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json/json.hpp"
#include "runtime/world/ordered_index.hpp"

namespace tamsel {

inline constexpr const char* kDefaultActor = "member";

// A record: field name -> value. Null stands for "no record".
using Record = std::shared_ptr<const json::object>;

// A record made from its fields. Records handed to the store must be built
// as non-const objects, as this does (or std::make_shared<json::object>), and
// never std::make_shared<const json::object>: seeding and owner scoping
// change stored records in place.
Record MakeRecord(json::object fields);

// A seed document: register id -> record key -> incoming record.
using SeedRecords = std::map<std::string, Record, std::less<>>;
using SeedDocument = std::map<std::string, SeedRecords, std::less<>>;

// REQUIRES: world lock held, for every operation. The store has no lock of
// its own; the actor in particular is per-step state that is sound only
// because one step at a time runs under that lock.
class Store {
 public:
  Store() = default;
  // Indexes point into the store's own records.
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Actor() const { return actor_; }
  // The empty text sets the default actor.
  void SetActor(std::string actor) { actor_ = actor.empty() ? kDefaultActor : std::move(actor); }

  // The record under the key in the current space, or null.
  Record Get(std::string_view reg, std::string_view key) const;
  // Stores the record under the key, replacing any earlier one. In an
  // owner-scoped register the record goes to the space of the owner it
  // names; one that names none is given the current actor, in its owner
  // field, in place. A null record is ignored.
  void Put(std::string_view reg, std::string_view key, Record record);
  // Removes the key from the current space; an absent key is no error.
  void Delete(std::string_view reg, std::string_view key);
  // Stores the record under the key as Put does, retired: every read still
  // returns it, Retired tells it apart, and seeding treats the key as empty.
  void Retire(std::string_view reg, std::string_view key, Record record);
  // Whether the record under the key in the current space is retired.
  bool Retired(std::string_view reg, std::string_view key) const;
  // Every record of the current space, in ascending key order.
  std::vector<Record> All(std::string_view reg) const;
  // For an owner-scoped register, every record of every owner's space;
  // otherwise All.
  std::vector<Record> AllGlobal(std::string_view reg) const;
  // For an owner-scoped register, the record under the key in the first
  // owner space (by ascending owner) that has it; otherwise Get.
  Record GetGlobal(std::string_view reg, std::string_view key) const;
  // The keys of the current space, ascending by bytes (adr_10 before adr_2).
  std::vector<std::string> Keys(std::string_view reg) const;
  // The record whose key is the value; else the record with the smallest key
  // whose field is a text equal to the value; else null. The empty value
  // finds nothing.
  Record Lookup(std::string_view reg, std::string_view field, std::string_view value) const;
  // Lookup passing over retired records, as though they were not stored.
  Record LookupUnretired(std::string_view reg, std::string_view field, std::string_view value) const;
  // Whether the text is a key of the register, in any space, or the "id" text
  // of any record stored in it, retired ones included. A few ordered-map
  // searches (one more per owner space of an owner-scoped register), however
  // many records the register holds.
  bool IdTaken(std::string_view reg, std::string_view id) const;

  // The stored record that an incoming seed record for the key would merge
  // into, or null; never a retired record, whose key takes a seed as an
  // empty one does.
  Record seedTarget(std::string_view reg, std::string_view key, const json::object& incoming) const;
  // The field names the record under the key will have once the incoming
  // record is merged into it.
  std::set<std::string> PostMergeFields(std::string_view reg, std::string_view key,
                                        const json::object& incoming) const;
  // Merges a whole seed document: an incoming record for a key that is
  // stored overwrites the stored record's fields of the same name and keeps
  // the others, in place; one for a new key is stored as it is.
  void Seed(const SeedDocument& doc);

  // The index of the register under the name, over the current space (empty
  // while the space holds nothing); null when the register has no such index.
  const OrderedIndex* Index(std::string_view reg, std::string_view name) const;
  // The record under the key in the current space, as the store holds it.
  const StoredRecord* Find(std::string_view reg, std::string_view key) const;
  // The records of the current space whose "id" is the text, ascending by key.
  std::vector<const StoredRecord*> WithId(std::string_view reg, std::string_view id) const;

  // Inspection. The ids of every register that holds a space, ascending.
  std::vector<std::string> RegisterIDs() const;
  // Calls fn for every record of the register: owner by owner in ascending
  // order (the owner is empty for a global register), keys ascending.
  void ForEach(std::string_view reg,
               const std::function<void(const std::string& owner, const std::string& key, const Record&)>& fn) const;
  // Marks the records taken from now on as read without the world lock
  // until the returned hold goes (on any thread): meanwhile no stored record
  // is changed in place.
  std::shared_ptr<void> HoldForReading();
  // Up to `limit` records of one space of the register (the owner's for an
  // owner-scoped register; the owner is ignored for a global one) whose keys
  // sort bytewise after `after`, keys ascending.
  std::vector<std::pair<std::string, Record>> Page(std::string_view reg, std::string_view owner,
                                                   std::string_view after, size_t limit) const;

  // Drops every record; owner scoping and the actor stay.
  void Clear();
  // Every record with the store's own structures, taken out at once: the
  // store is left as Clear leaves it, and they are freed when the last copy
  // of what this returns goes, on whatever thread lets it go.
  struct Taken {
    std::shared_ptr<void> contents;
    size_t records = 0;
    // What the records and their keys hold (RecordBytes and the map's
    // entry), counted only until it reaches TakeAll's `countBytesUpTo`.
    size_t bytes = 0;
  };
  // Counting stops at `countBytesUpTo`, so that a large world is not walked
  // whole to learn that it is large.
  Taken TakeAll(size_t countBytesUpTo = SIZE_MAX);

  // Register id -> the field that names a record's owner. Set at assembly.
  void SetOwnerScoped(const std::map<std::string, std::string>& scoped);
  // Register id -> the ordered indexes kept for it. Set at assembly; records
  // already stored are indexed at once.
  void SetIndexes(const std::map<std::string, std::vector<IndexSpec>>& indexes);
  // The register's owner field, or null for a global register.
  const std::string* ownerField(std::string_view reg) const;
  // The owner a record names: its owner field when that is a non-empty
  // text, else the current actor.
  std::string asOwner(std::string_view reg, const json::object& record) const;

  // Get, Put and All on one named owner's space (for a global register the
  // owner plays no part). PutFor stores the record as it is: the caller
  // names the owner the record carries.
  Record GetFor(std::string_view reg, std::string_view owner, std::string_view key) const;
  void PutFor(std::string_view reg, std::string_view owner, std::string_view key, Record record);
  std::vector<Record> AllFor(std::string_view reg, std::string_view owner) const;

 private:
  // Records with an "id" text, by id and then key; searched by id alone.
  struct IdOrder {
    using is_transparent = void;
    bool operator()(const StoredRecord* a, const StoredRecord* b) const {
      return *a->id() != *b->id() ? *a->id() < *b->id() : a->key() < b->key();
    }
    bool operator()(const StoredRecord* a, std::string_view id) const { return *a->id() < id; }
    bool operator()(std::string_view id, const StoredRecord* b) const { return id < *b->id(); }
  };
  // One space of records. Every write, seeding's in-place merge included,
  // goes through PutFor, which keeps the id index and the ordered indexes in
  // step with the records.
  struct Space {
    std::map<std::string, StoredRecord, std::less<>> records;
    std::set<const StoredRecord*, IdOrder> byId;
    std::vector<OrderedIndex> indexes;  // one per IndexSpec of the register
  };
  using Owners = std::map<std::string, Space, std::less<>>;

  const Space* spaceFor(std::string_view reg, std::string_view owner) const;
  Space& spaceForWrite(std::string_view reg, std::string_view owner);
  const StoredRecord* entryFor(std::string_view reg, std::string_view owner, std::string_view key) const;
  // The register's index specs, or null.
  const std::vector<IndexSpec>* specsFor(std::string_view reg) const;
  // Adds the record to its space's id index and ordered indexes, or takes it
  // out of them, by what it was indexed under.
  void link(std::string_view reg, Space& space, StoredRecord& entry);
  static void unlink(Space& space, const StoredRecord& entry);
  Record lookup(std::string_view reg, std::string_view field, std::string_view value, bool unretiredOnly) const;

  std::map<std::string, Space, std::less<>> data_;
  std::map<std::string, Owners, std::less<>> ownerData_;
  std::map<std::string, std::string, std::less<>> ownerScoped_;
  std::map<std::string, std::vector<IndexSpec>, std::less<>> indexSpecs_;
  std::string actor_ = kDefaultActor;
  // How many holds of HoldForReading are out; taken under the world lock,
  // given back on any thread.
  std::shared_ptr<std::atomic<int>> readers_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace tamsel
