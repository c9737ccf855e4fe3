/*
 * Orders records by the places recorded in them, in comparisons that must agree: record with
 * record, and a probe with a record on either side. insert and erase both go by the recorded
 * place, so it must not change while the set holds the record.
 */
#include "runtime/world/ordered_index.hpp"

namespace tamsel {

std::weak_ordering OrderedIndex::Order::compare(const IndexPlace& a, std::string_view aTie, const IndexPlace& b,
                                                std::string_view bTie) const {
  // A rank that reads comes first, in either direction.
  if (a.ranked != b.ranked) return a.ranked ? std::weak_ordering::less : std::weak_ordering::greater;
  std::weak_ordering order = std::weak_ordering::equivalent;
  if (a.ranked) {
    order = a.rank != b.rank ? a.rank <=> b.rank : a.rankFine <=> b.rankFine;
  }
  if (order == 0) order = aTie.compare(bTie) <=> 0;
  // Flips rank and tie together: of ranks 5 and 3, the 5 now comes first. A ranked and an unranked
  // record were told apart above, so the unranked one still comes last.
  if (spec != nullptr && spec->descending) order = 0 <=> order;
  return order;
}

std::string_view OrderedIndex::Order::tieOf(const StoredRecord* r) const {
  const std::optional<std::string>& id = r->id();
  if (id && !id->empty()) return *id;
  if (spec != nullptr && spec->keyForMissingId) return r->key();
  return {};
}

bool OrderedIndex::Order::operator()(const StoredRecord* a, const StoredRecord* b) const {
  const std::weak_ordering order = compare(a->places_[slot], tieOf(a), b->places_[slot], tieOf(b));
  if (order != 0) return order < 0;
  // Without the key, the set would take two records of equal rank and tie for one and drop the
  // second.
  return a->key() < b->key();
}

bool OrderedIndex::Order::operator()(const Probe& p, const StoredRecord* r) const {
  return compare(p.place, p.tie, r->places_[slot], tieOf(r)) < 0;
}

bool OrderedIndex::Order::operator()(const StoredRecord* r, const Probe& p) const {
  return compare(r->places_[slot], tieOf(r), p.place, p.tie) < 0;
}

void OrderedIndex::insert(const StoredRecord* r) {
  const IndexPlace& place = placeOf(r);
  if (!place.listed) return;
  set_.insert(r);
  if (!place.ranked) ++unranked_;
}

void OrderedIndex::erase(const StoredRecord* r) {
  const IndexPlace& place = placeOf(r);
  if (!place.listed) return;
  if (set_.erase(r) != 0 && !place.ranked) --unranked_;
}

}  // namespace tamsel
