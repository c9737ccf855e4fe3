/*
 * Holds records by register, and by owner within a register that is owner-scoped, and keeps an id
 * index and the model's ordered indexes in step with the writes. Reads find a space through
 * spaceFor, which creates nothing; PutFor gets one from spaceForWrite, unlinks the entry already
 * under the key, changes it and links it again. The indexes point at entries inside the record
 * maps, so an entry must be unlinked before it is erased. Calls that take no owner mostly work in
 * the space of actor_.
 */
#include "runtime/world/store.hpp"

#include "runtime/world/record_memory.hpp"

namespace tamsel {

namespace {

// The store keeps records mutable so that seeding can merge into them; the
// records it is handed are built mutable (see MakeRecord).
std::shared_ptr<json::object> Mutable(const Record& r) { return std::const_pointer_cast<json::object>(r); }

// Null both for a missing field and for one that is not a text. The pointer leads into the record,
// so it holds only while that field is left alone.
const json::string* TextField(const json::object& record, std::string_view field) {
  const json::value* v = record.if_contains(field);
  return v == nullptr ? nullptr : v->if_string();
}

// What storing a record costs besides the record and its key: the map's
// node and the entry in it, roughly.
constexpr size_t kEntryBytes = sizeof(std::string) + sizeof(StoredRecord) + 4 * sizeof(void*);

// The field whose texts the store indexes.
constexpr std::string_view kIdField = "id";

// A copy, so that the entry still knows the id it was indexed under after a seed has changed the
// record in place. An empty text counts as an id here; a missing or non-text one does not.
std::optional<std::string> IdOf(const json::object& record) {
  const json::string* id = TextField(record, kIdField);
  if (id == nullptr) return std::nullopt;
  return std::string(*id);
}

// The entry under the name, created empty when missing; looks up without
// building a key first.
template <class Map>
typename Map::mapped_type& Slot(Map& map, std::string_view name) {
  auto it = map.find(name);
  if (it == map.end()) it = map.try_emplace(std::string(name)).first;
  return it->second;
}

}  // namespace

// The fields are copied into a block of their own as a non-const object, which is what lets
// Mutable cast the const away later.
Record MakeRecord(json::object fields) { return CompactRecord(fields); }

// Null means the register is not owner-scoped. This answer decides whether a register's records
// are looked for in data_ or in ownerData_.
const std::string* Store::ownerField(std::string_view reg) const {
  auto it = ownerScoped_.find(reg);
  return it == ownerScoped_.end() ? nullptr : &it->second;
}

// Finds the owner by the same rule as Put, without changing the record. For a register that is not
// owner-scoped the result is actor_, which spaceFor then ignores.
std::string Store::asOwner(std::string_view reg, const json::object& record) const {
  if (const std::string* field = ownerField(reg)) {
    const json::string* owner = TextField(record, *field);
    if (owner != nullptr && !owner->empty()) return std::string(*owner);
  }
  return actor_;
}

// The owner plays no part for a register that is not owner-scoped, so callers may pass any. Null
// means no space was made yet; a space whose last record was deleted stays and is returned empty.
const Store::Space* Store::spaceFor(std::string_view reg, std::string_view owner) const {
  if (ownerField(reg) == nullptr) {
    auto it = data_.find(reg);
    return it == data_.end() ? nullptr : &it->second;
  }
  auto owners = ownerData_.find(reg);
  if (owners == ownerData_.end()) return nullptr;
  auto it = owners->second.find(owner);
  return it == owners->second.end() ? nullptr : &it->second;
}

Store::Space& Store::spaceForWrite(std::string_view reg, std::string_view owner) {
  // Inner maps are created on first write, with the register's indexes.
  Space& space = ownerField(reg) == nullptr ? Slot(data_, reg) : Slot(Slot(ownerData_, reg), owner);
  // Each index keeps a pointer to its spec and its position i, which is also its slot in a
  // record's places_. The specs must therefore stay where they are for as long as the indexes are
  // used.
  if (const std::vector<IndexSpec>* specs = specsFor(reg); specs != nullptr && space.indexes.empty()) {
    for (size_t i = 0; i < specs->size(); ++i) space.indexes.emplace_back(&(*specs)[i], i);
  }
  return space;
}

const StoredRecord* Store::entryFor(std::string_view reg, std::string_view owner, std::string_view key) const {
  const Space* space = spaceFor(reg, owner);
  if (space == nullptr) return nullptr;
  auto it = space->records.find(key);
  return it == space->records.end() ? nullptr : &it->second;
}

const std::vector<IndexSpec>* Store::specsFor(std::string_view reg) const {
  auto it = indexSpecs_.find(reg);
  return it == indexSpecs_.end() ? nullptr : &it->second;
}

// Expects record_ and key_ to be set and the entry to be in no index. A register without specs
// gets only the id index, and its entries keep places_ as it was.
void Store::link(std::string_view reg, Space& space, StoredRecord& entry) {
  entry.id_ = IdOf(*entry.record_);
  if (entry.id_) space.byId.insert(&entry);
  const std::vector<IndexSpec>* specs = specsFor(reg);
  if (specs == nullptr) return;
  entry.places_ = std::make_unique<IndexPlace[]>(specs->size());
  for (size_t i = 0; i < specs->size(); ++i) {
    // The place is stored before the insert because the index reads it from the entry, both to see
    // whether the record is listed and to order it.
    entry.places_[i] = (*specs)[i].place(*entry.record_);
    space.indexes[i].insert(&entry);
  }
}

// Works from the id and places recorded by link, not from the record, which may read differently
// by now. It must run before either is replaced, or the indexes would search in the wrong position
// and keep a stale pointer.
void Store::unlink(Space& space, const StoredRecord& entry) {
  if (entry.id_) space.byId.erase(&entry);
  if (entry.places_ == nullptr) return;
  for (OrderedIndex& index : space.indexes) index.erase(&entry);
}

Record Store::GetFor(std::string_view reg, std::string_view owner, std::string_view key) const {
  const StoredRecord* entry = entryFor(reg, owner, key);
  return entry == nullptr ? nullptr : entry->record_;
}

void Store::PutFor(std::string_view reg, std::string_view owner, std::string_view key, Record record) {
  if (record == nullptr) return;
  Space& space = spaceForWrite(reg, owner);
  auto it = space.records.find(key);
  if (it == space.records.end()) {
    it = space.records.try_emplace(std::string(key)).first;
    // Points at the node's own key, as the caller's view may not outlast the call. Map nodes do
    // not move, so the pointer holds until the entry is erased.
    it->second.key_ = &it->first;
  } else {
    // The record may be the one already stored here, merged into by
    // seeding: the indexes drop it by what it was indexed under, and take it
    // again as it reads now.
    unlink(space, it->second);
  }
  // The entry is reused when a record is replaced, so pointers to it stay good. Storing also
  // clears the retired mark, which is why Retire sets it after its Put.
  StoredRecord& entry = it->second;
  entry.record_ = Mutable(record);
  entry.retired_ = false;
  link(reg, space, entry);
}

std::vector<Record> Store::AllFor(std::string_view reg, std::string_view owner) const {
  std::vector<Record> out;
  if (const Space* space = spaceFor(reg, owner)) {
    out.reserve(space->records.size());
    for (const auto& [key, entry] : space->records) out.push_back(entry.record_);
  }
  return out;
}

std::vector<std::string> Store::RegisterIDs() const {
  std::set<std::string> ids;
  for (const auto& [id, space] : data_) ids.insert(id);
  for (const auto& [id, owners] : ownerData_) ids.insert(id);
  return {ids.begin(), ids.end()};
}

// The callback runs in the middle of the walk, so it must not delete the record it is given. The
// owner passed is empty for a register that is not owner-scoped.
void Store::ForEach(std::string_view reg,
                    const std::function<void(const std::string&, const std::string&, const Record&)>& fn) const {
  static const std::string kNoOwner;
  if (ownerField(reg) == nullptr) {
    if (const Space* space = spaceFor(reg, kNoOwner)) {
      for (const auto& [key, entry] : space->records) fn(kNoOwner, key, entry.record_);
    }
    return;
  }
  auto owners = ownerData_.find(reg);
  if (owners == ownerData_.end()) return;
  for (const auto& [owner, space] : owners->second) {
    for (const auto& [key, entry] : space.records) fn(owner, key, entry.record_);
  }
}

// A shared_ptr to null still runs its deleter, so the count drops when the last copy of the hold
// goes. While the count is above zero, Seed merges into a fresh copy and leaves the stored record
// untouched.
std::shared_ptr<void> Store::HoldForReading() {
  readers_->fetch_add(1);
  return std::shared_ptr<void>(nullptr, [readers = readers_](void*) { readers->fetch_sub(1); });
}

std::vector<std::pair<std::string, Record>> Store::Page(std::string_view reg, std::string_view owner,
                                                        std::string_view after, size_t limit) const {
  std::vector<std::pair<std::string, Record>> out;
  const Space* space = spaceFor(reg, owner);
  if (space == nullptr) return out;
  // Starts strictly past `after`, which need not be a stored key. With keys a, b, c, d and a limit
  // of 2, starting after "b" gives c and d, even if b has since been deleted.
  for (auto it = space->records.upper_bound(after); it != space->records.end() && out.size() < limit; ++it) {
    out.emplace_back(it->first, it->second.record_);
  }
  return out;
}

const OrderedIndex* Store::Index(std::string_view reg, std::string_view name) const {
  const std::vector<IndexSpec>* specs = specsFor(reg);
  if (specs == nullptr) return nullptr;
  for (size_t i = 0; i < specs->size(); ++i) {
    if ((*specs)[i].name != name) continue;
    const Space* space = spaceFor(reg, actor_);
    // A known index over a register with nothing written yet gives an empty index, so null tells
    // the caller that no index has this name.
    static const OrderedIndex kEmpty;
    return space == nullptr || space->indexes.empty() ? &kEmpty : &space->indexes[i];
  }
  return nullptr;
}

const StoredRecord* Store::Find(std::string_view reg, std::string_view key) const {
  return entryFor(reg, actor_, key);
}

// The pointers lead to the stored entries and hold until those are erased. Retired records are
// included.
std::vector<const StoredRecord*> Store::WithId(std::string_view reg, std::string_view id) const {
  std::vector<const StoredRecord*> out;
  if (const Space* space = spaceFor(reg, actor_)) {
    auto [first, last] = space->byId.equal_range(id);
    out.assign(first, last);
  }
  return out;
}

Record Store::Get(std::string_view reg, std::string_view key) const { return GetFor(reg, actor_, key); }

// The owner named in the record wins over the actor: with actor_ "a" and a record naming "b", the
// record lands in b's space, and Get as "a" does not find it.
void Store::Put(std::string_view reg, std::string_view key, Record record) {
  if (record == nullptr) return;
  const std::string* field = ownerField(reg);
  if (field == nullptr) {
    PutFor(reg, actor_, key, std::move(record));
    return;
  }
  const json::string* owner = TextField(*record, *field);
  if (owner != nullptr && !owner->empty()) {
    // Copied out because the record that holds the text is moved away in the next call.
    const std::string name(*owner);
    PutFor(reg, name, key, std::move(record));
    return;
  }
  // A record that names no owner belongs to the actor, and says so.
  Mutable(record)->insert_or_assign(*field, actor_);
  // The owner was written into the record that was handed in, so other holders of it see the field
  // too. An empty or non-text owner is overwritten in the same way.
  PutFor(reg, actor_, key, std::move(record));
}

void Store::Delete(std::string_view reg, std::string_view key) {
  // The current space, as spaceFor finds it, to change.
  Space* space = const_cast<Space*>(spaceFor(reg, actor_));
  if (space == nullptr) return;
  auto it = space->records.find(key);
  if (it == space->records.end()) return;
  // Unlinking comes first, while the entry the indexes compare and point at still exists.
  unlink(*space, it->second);
  space->records.erase(it);
}

void Store::Retire(std::string_view reg, std::string_view key, Record record) {
  if (record == nullptr) return;
  // Passes a copy of the pointer, since the record is read again below to find its owner.
  Put(reg, key, record);
  // Put has given an owner-scoped record its owner, so this is its space.
  Space& space = spaceForWrite(reg, asOwner(reg, *record));
  auto it = space.records.find(key);
  if (it != space.records.end()) it->second.retired_ = true;
}

bool Store::Retired(std::string_view reg, std::string_view key) const {
  const StoredRecord* entry = entryFor(reg, actor_, key);
  return entry != nullptr && entry->retired_;
}

std::vector<Record> Store::All(std::string_view reg) const { return AllFor(reg, actor_); }

std::vector<Record> Store::AllGlobal(std::string_view reg) const {
  if (ownerField(reg) == nullptr) return All(reg);
  std::vector<Record> out;
  auto owners = ownerData_.find(reg);
  if (owners == ownerData_.end()) return out;
  for (const auto& [owner, space] : owners->second) {
    for (const auto& [key, entry] : space.records) out.push_back(entry.record_);
  }
  return out;
}

// Different owners may hold the same key; the first one met in the map's order answers.
Record Store::GetGlobal(std::string_view reg, std::string_view key) const {
  if (ownerField(reg) == nullptr) return Get(reg, key);
  auto owners = ownerData_.find(reg);
  if (owners == ownerData_.end()) return nullptr;
  for (const auto& [owner, space] : owners->second) {
    auto it = space.records.find(key);
    if (it != space.records.end()) return it->second.record_;
  }
  return nullptr;
}

std::vector<std::string> Store::Keys(std::string_view reg) const {
  std::vector<std::string> keys;
  // std::string orders by unsigned bytes, which is the order wanted here.
  if (const Space* space = spaceFor(reg, actor_)) {
    keys.reserve(space->records.size());
    for (const auto& [key, entry] : space->records) keys.push_back(key);
  }
  return keys;
}

// Tries the key first, whatever field is asked for, so a record stored under the value wins over
// one whose field holds it. With unretiredOnly, a retired record under the key does not end the
// search; it goes on to the field.
Record Store::lookup(std::string_view reg, std::string_view field, std::string_view value,
                     bool unretiredOnly) const {
  if (value.empty()) return nullptr;
  const Space* space = spaceFor(reg, actor_);
  if (space == nullptr) return nullptr;
  auto byKey = space->records.find(value);
  if (byKey != space->records.end() && !(unretiredOnly && byKey->second.retired_)) return byKey->second.record_;
  // Seeded worlds may key a record by something other than its id. The id
  // index holds those with the id in ascending key order.
  if (field == kIdField) {
    auto [first, last] = space->byId.equal_range(value);
    for (auto it = first; it != last; ++it) {
      if (!(unretiredOnly && (*it)->retired_)) return (*it)->record_;
    }
    return nullptr;
  }
  // Other fields have no index, so this reads the records one by one in key order and returns the
  // first match.
  for (const auto& [key, entry] : space->records) {
    if (unretiredOnly && entry.retired_) continue;
    const json::string* text = TextField(*entry.record_, field);
    if (text != nullptr && std::string_view(*text) == value) return entry.record_;
  }
  return nullptr;
}

Record Store::Lookup(std::string_view reg, std::string_view field, std::string_view value) const {
  return lookup(reg, field, value, false);
}

Record Store::LookupUnretired(std::string_view reg, std::string_view field, std::string_view value) const {
  return lookup(reg, field, value, true);
}

// Looks through the spaces of all owners, not just the actor's, and at both keys and ids. Retired
// records still count as taking theirs.
bool Store::IdTaken(std::string_view reg, std::string_view id) const {
  auto taken = [id](const Space& space) {
    return space.records.find(id) != space.records.end() || space.byId.find(id) != space.byId.end();
  };
  if (ownerField(reg) == nullptr) {
    const Space* space = spaceFor(reg, {});
    return space != nullptr && taken(*space);
  }
  auto owners = ownerData_.find(reg);
  if (owners == ownerData_.end()) return false;
  for (const auto& [owner, space] : owners->second) {
    if (taken(space)) return true;
  }
  return false;
}

// A retired record gives null, so a seed replaces it whole instead of merging into it, and the Put
// that follows brings the key back unretired.
Record Store::seedTarget(std::string_view reg, std::string_view key, const json::object& incoming) const {
  const StoredRecord* entry = entryFor(reg, asOwner(reg, incoming), key);
  return entry == nullptr || entry->retired_ ? nullptr : entry->record_;
}

// Finds the target as Seed does, so both agree on whether there is a merge. A stored record with
// id and name and an incoming one with name and email give email, id and name.
std::set<std::string> Store::PostMergeFields(std::string_view reg, std::string_view key,
                                             const json::object& incoming) const {
  std::set<std::string> fields;
  if (Record target = seedTarget(reg, key, incoming)) {
    for (const auto& member : *target) fields.emplace(member.key());
  }
  for (const auto& member : incoming) fields.emplace(member.key());
  return fields;
}

void Store::Seed(const SeedDocument& doc) {
  for (const auto& [reg, records] : doc) {
    for (const auto& [key, incoming] : records) {
      if (incoming == nullptr) continue;
      Record target = seedTarget(reg, key, *incoming);
      if (target == nullptr) {
        Put(reg, key, incoming);
        continue;
      }
      // Field-level merge: seeding replaces and adds fields, never removes.
      if (target != incoming && readers_->load() > 0) {
        // Someone may be reading the stored record without the lock.
        json::object merged(*target);
        for (const auto& member : *incoming) merged.insert_or_assign(member.key(), member.value());
        target = MakeRecord(std::move(merged));
      } else if (target != incoming) {
        // Merged in place, {a:1, b:2} seeded with {b:3, c:4} becomes {a:1, b:3, c:4}, and whoever
        // holds the record sees it.
        json::object& stored = *Mutable(target);
        for (const auto& member : *incoming) stored.insert_or_assign(member.key(), member.value());
      }
      // Needed even after a merge in place: the indexes still hold the old id and places until
      // PutFor links the entry again.
      Put(reg, key, target);
    }
  }
}

// Drops the records with their indexes but keeps the owner scoping and the index specs, so the
// next write builds its space as before.
void Store::Clear() {
  data_.clear();
  ownerData_.clear();
}

// Counts every record but stops adding bytes once the bound is reached, so the last one may
// overshoot it: with entries of 600 bytes and a bound of 1000, the sum stops at 1200.
Store::Taken Store::TakeAll(size_t countBytesUpTo) {
  Taken taken;
  auto count = [&](const Space& space) {
    taken.records += space.records.size();
    for (auto it = space.records.begin(); it != space.records.end() && taken.bytes < countBytesUpTo; ++it) {
      taken.bytes += kEntryBytes + it->first.size() + RecordBytes(*it->second.record_);
    }
  };
  for (const auto& [reg, space] : data_) count(space);
  for (const auto& [reg, owners] : ownerData_) {
    for (const auto& [owner, space] : owners) count(space);
  }
  // Moving the maps keeps their nodes where they are, and with them what the
  // indexes point at.
  taken.contents = std::make_shared<std::pair<decltype(data_), decltype(ownerData_)>>(std::move(data_),
                                                                                       std::move(ownerData_));
  // A moved-from map is valid but its contents are unspecified; clearing makes sure the store
  // starts empty.
  data_.clear();
  ownerData_.clear();
  return taken;
}

// Changes only where later calls look. Records already stored are not moved between the two maps.
void Store::SetOwnerScoped(const std::map<std::string, std::string>& scoped) {
  ownerScoped_ = std::map<std::string, std::string, std::less<>>(scoped.begin(), scoped.end());
}

void Store::SetIndexes(const std::map<std::string, std::vector<IndexSpec>>& indexes) {
  indexSpecs_ = std::map<std::string, std::vector<IndexSpec>, std::less<>>(indexes.begin(), indexes.end());
  // Spaces index their records afresh under the new specs.
  auto reindex = [this](std::string_view reg, Space& space) {
    // Cleared whole, not unlinked one by one: the specs the old indexes point at were replaced
    // above, and clearing a set compares nothing.
    space.byId.clear();
    space.indexes.clear();
    if (const std::vector<IndexSpec>* specs = specsFor(reg)) {
      for (size_t i = 0; i < specs->size(); ++i) space.indexes.emplace_back(&(*specs)[i], i);
    }
    for (auto& [key, entry] : space.records) {
      // link leaves places_ alone when the register has no specs, so it is reset here; unlink
      // reads null as being in no ordered index.
      entry.places_.reset();
      link(reg, space, entry);
    }
  };
  for (auto& [reg, space] : data_) reindex(reg, space);
  for (auto& [reg, owners] : ownerData_) {
    for (auto& [owner, space] : owners) reindex(reg, space);
  }
}

}  // namespace tamsel
