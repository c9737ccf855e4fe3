#include "runtime/world/store.hpp"

#include "runtime/world/record_memory.hpp"

namespace tamsel {

namespace {

// The store keeps records mutable so that seeding can merge into them; the
// records it is handed are built mutable (see MakeRecord).
std::shared_ptr<json::object> Mutable(const Record& r) { return std::const_pointer_cast<json::object>(r); }

const json::string* TextField(const json::object& record, std::string_view field) {
  const json::value* v = record.if_contains(field);
  return v == nullptr ? nullptr : v->if_string();
}

// The field whose texts the store indexes.
constexpr std::string_view kIdField = "id";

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

Record MakeRecord(json::object fields) { return CompactRecord(fields); }

const std::string* Store::ownerField(std::string_view reg) const {
  auto it = ownerScoped_.find(reg);
  return it == ownerScoped_.end() ? nullptr : &it->second;
}

std::string Store::asOwner(std::string_view reg, const json::object& record) const {
  if (const std::string* field = ownerField(reg)) {
    const json::string* owner = TextField(record, *field);
    if (owner != nullptr && !owner->empty()) return std::string(*owner);
  }
  return actor_;
}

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
  // Inner maps are created on first write.
  if (ownerField(reg) == nullptr) return Slot(data_, reg);
  return Slot(Slot(ownerData_, reg), owner);
}

const Store::Entry* Store::entryFor(std::string_view reg, std::string_view owner, std::string_view key) const {
  const Space* space = spaceFor(reg, owner);
  if (space == nullptr) return nullptr;
  auto it = space->find(key);
  return it == space->end() ? nullptr : &it->second;
}

void Store::unindex(std::string_view reg, const Entry& entry) {
  if (!entry.id) return;
  auto counts = ids_.find(reg);
  if (counts == ids_.end()) return;
  auto it = counts->second.find(*entry.id);
  if (it == counts->second.end()) return;
  if (--it->second == 0) counts->second.erase(it);
}

Record Store::GetFor(std::string_view reg, std::string_view owner, std::string_view key) const {
  const Entry* entry = entryFor(reg, owner, key);
  return entry == nullptr ? nullptr : entry->record;
}

void Store::PutFor(std::string_view reg, std::string_view owner, std::string_view key, Record record) {
  if (record == nullptr) return;
  Entry& entry = Slot(spaceForWrite(reg, owner), key);
  // The record may be the one already stored here, merged into by seeding:
  // its id is read afresh either way.
  unindex(reg, entry);
  entry.record = Mutable(record);
  entry.id = IdOf(*entry.record);
  entry.retired = false;
  if (entry.id) ++Slot(ids_, reg)[*entry.id];
}

std::vector<Record> Store::AllFor(std::string_view reg, std::string_view owner) const {
  std::vector<Record> out;
  if (const Space* space = spaceFor(reg, owner)) {
    out.reserve(space->size());
    for (const auto& [key, entry] : *space) out.push_back(entry.record);
  }
  return out;
}

std::vector<std::string> Store::RegisterIDs() const {
  std::set<std::string> ids;
  for (const auto& [id, space] : data_) ids.insert(id);
  for (const auto& [id, owners] : ownerData_) ids.insert(id);
  return {ids.begin(), ids.end()};
}

void Store::ForEach(std::string_view reg,
                    const std::function<void(const std::string&, const std::string&, const Record&)>& fn) const {
  static const std::string kNoOwner;
  if (ownerField(reg) == nullptr) {
    if (const Space* space = spaceFor(reg, kNoOwner)) {
      for (const auto& [key, entry] : *space) fn(kNoOwner, key, entry.record);
    }
    return;
  }
  auto owners = ownerData_.find(reg);
  if (owners == ownerData_.end()) return;
  for (const auto& [owner, space] : owners->second) {
    for (const auto& [key, entry] : space) fn(owner, key, entry.record);
  }
}

Record Store::Get(std::string_view reg, std::string_view key) const { return GetFor(reg, actor_, key); }

void Store::Put(std::string_view reg, std::string_view key, Record record) {
  if (record == nullptr) return;
  const std::string* field = ownerField(reg);
  if (field == nullptr) {
    PutFor(reg, actor_, key, std::move(record));
    return;
  }
  const json::string* owner = TextField(*record, *field);
  if (owner != nullptr && !owner->empty()) {
    const std::string name(*owner);
    PutFor(reg, name, key, std::move(record));
    return;
  }
  // A record that names no owner belongs to the actor, and says so.
  Mutable(record)->insert_or_assign(*field, actor_);
  PutFor(reg, actor_, key, std::move(record));
}

void Store::Delete(std::string_view reg, std::string_view key) {
  Space* space = nullptr;
  if (ownerField(reg) == nullptr) {
    auto it = data_.find(reg);
    if (it != data_.end()) space = &it->second;
  } else {
    auto owners = ownerData_.find(reg);
    if (owners == ownerData_.end()) return;
    auto it = owners->second.find(actor_);
    if (it != owners->second.end()) space = &it->second;
  }
  if (space == nullptr) return;
  auto it = space->find(key);
  if (it == space->end()) return;
  unindex(reg, it->second);
  space->erase(it);
}

void Store::Retire(std::string_view reg, std::string_view key, Record record) {
  if (record == nullptr) return;
  Put(reg, key, record);
  // Put has given an owner-scoped record its owner, so this is its space.
  Space& space = spaceForWrite(reg, asOwner(reg, *record));
  auto it = space.find(key);
  if (it != space.end()) it->second.retired = true;
}

bool Store::Retired(std::string_view reg, std::string_view key) const {
  const Entry* entry = entryFor(reg, actor_, key);
  return entry != nullptr && entry->retired;
}

std::vector<Record> Store::All(std::string_view reg) const { return AllFor(reg, actor_); }

std::vector<Record> Store::AllGlobal(std::string_view reg) const {
  if (ownerField(reg) == nullptr) return All(reg);
  std::vector<Record> out;
  auto owners = ownerData_.find(reg);
  if (owners == ownerData_.end()) return out;
  for (const auto& [owner, space] : owners->second) {
    for (const auto& [key, entry] : space) out.push_back(entry.record);
  }
  return out;
}

Record Store::GetGlobal(std::string_view reg, std::string_view key) const {
  if (ownerField(reg) == nullptr) return Get(reg, key);
  auto owners = ownerData_.find(reg);
  if (owners == ownerData_.end()) return nullptr;
  for (const auto& [owner, space] : owners->second) {
    auto it = space.find(key);
    if (it != space.end()) return it->second.record;
  }
  return nullptr;
}

std::vector<std::string> Store::Keys(std::string_view reg) const {
  std::vector<std::string> keys;
  // std::string orders by unsigned bytes, which is the order wanted here.
  if (const Space* space = spaceFor(reg, actor_)) {
    keys.reserve(space->size());
    for (const auto& [key, entry] : *space) keys.push_back(key);
  }
  return keys;
}

Record Store::lookup(std::string_view reg, std::string_view field, std::string_view value,
                     bool unretiredOnly) const {
  if (value.empty()) return nullptr;
  const Space* space = spaceFor(reg, actor_);
  if (space == nullptr) return nullptr;
  auto byKey = space->find(value);
  if (byKey != space->end() && !(unretiredOnly && byKey->second.retired)) return byKey->second.record;
  // Seeded worlds may key a record by something other than its id.
  for (const auto& [key, entry] : *space) {
    if (unretiredOnly && entry.retired) continue;
    const json::string* text = TextField(*entry.record, field);
    if (text != nullptr && std::string_view(*text) == value) return entry.record;
  }
  return nullptr;
}

Record Store::Lookup(std::string_view reg, std::string_view field, std::string_view value) const {
  return lookup(reg, field, value, false);
}

Record Store::LookupUnretired(std::string_view reg, std::string_view field, std::string_view value) const {
  return lookup(reg, field, value, true);
}

bool Store::IdTaken(std::string_view reg, std::string_view id) const {
  auto counts = ids_.find(reg);
  if (counts != ids_.end() && counts->second.find(id) != counts->second.end()) return true;
  if (ownerField(reg) == nullptr) return entryFor(reg, {}, id) != nullptr;
  auto owners = ownerData_.find(reg);
  if (owners == ownerData_.end()) return false;
  for (const auto& [owner, space] : owners->second) {
    if (space.find(id) != space.end()) return true;
  }
  return false;
}

Record Store::seedTarget(std::string_view reg, std::string_view key, const json::object& incoming) const {
  const Entry* entry = entryFor(reg, asOwner(reg, incoming), key);
  return entry == nullptr || entry->retired ? nullptr : entry->record;
}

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
      if (target != incoming) {
        json::object& stored = *Mutable(target);
        for (const auto& member : *incoming) stored.insert_or_assign(member.key(), member.value());
      }
      Put(reg, key, target);
    }
  }
}

void Store::Clear() {
  data_.clear();
  ownerData_.clear();
  ids_.clear();
}

void Store::SetOwnerScoped(const std::map<std::string, std::string>& scoped) {
  ownerScoped_ = std::map<std::string, std::string, std::less<>>(scoped.begin(), scoped.end());
}

}  // namespace tamsel
