// Ordered indexes: the orders a model lists a register's records in, kept
// by the store in step with every write, so that a page of a listing is a
// walk of `limit` steps from a place found in O(log n), and the number of
// listed records is known without counting them.
//
// A model describes each index by a place function (IndexSpec): whether a
// record is listed at all, and its rank. The index orders the listed
// records by rank (ranked ones before those whose rank does not read), then
// by their tie text (the "id" text, or the key for a record without one when
// the index says so), both in the index's direction, then by ascending key,
// which keeps records equal on everything else in the order the store holds
// them.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "runtime/json/json.hpp"

namespace tamsel {

// Where a record stands in an index.
struct IndexPlace {
  bool listed = false;    // whether the index holds the record at all
  bool ranked = false;    // whether its rank reads; ranked records come first
  int64_t rank = 0;       // compared first,
  int64_t rankFine = 0;   // then this (a fraction of the rank, say)
};

struct IndexSpec {
  std::string name;
  std::function<IndexPlace(const json::object& record)> place;
  // Larger ranks and larger tie texts first; keys stay ascending.
  bool descending = false;
  // A record whose "id" is missing, not a text or empty ties by its key;
  // otherwise by the empty text.
  bool keyForMissingId = false;
};

// A record as the store holds it, as index walks yield it.
class StoredRecord {
 public:
  const std::string& key() const { return *key_; }
  const json::object& fields() const { return *record_; }
  // The record itself, shared.
  std::shared_ptr<const json::object> shared() const { return record_; }
  // The "id" text, when the record has one.
  const std::optional<std::string>& id() const { return id_; }
  bool retired() const { return retired_; }

 private:
  friend class Store;
  friend class OrderedIndex;
  std::shared_ptr<json::object> record_;
  std::optional<std::string> id_;
  bool retired_ = false;
  const std::string* key_ = nullptr;  // the key it is stored under
  // Its place in each index of its register, as inserted: the index orders
  // by these, never by the record, whose fields seeding may change in place.
  std::unique_ptr<IndexPlace[]> places_;
};

class OrderedIndex {
 public:
  // The order of one index over its records' recorded places.
  struct Order {
    using is_transparent = void;
    const IndexSpec* spec = nullptr;
    size_t slot = 0;  // which of a record's places is this index's
    bool operator()(const StoredRecord* a, const StoredRecord* b) const;
    // A place and tie text against a record, the key playing no part.
    struct Probe {
      IndexPlace place;
      std::string_view tie;
    };
    bool operator()(const Probe& p, const StoredRecord* r) const;
    bool operator()(const StoredRecord* r, const Probe& p) const;
    std::weak_ordering compare(const IndexPlace& a, std::string_view aTie, const IndexPlace& b,
                               std::string_view bTie) const;
    std::string_view tieOf(const StoredRecord* r) const;
  };
  using Set = std::set<const StoredRecord*, Order>;
  using iterator = Set::const_iterator;

  OrderedIndex() = default;
  OrderedIndex(const IndexSpec* spec, size_t slot) : set_(Order{spec, slot}) {}

  iterator begin() const { return set_.begin(); }
  iterator end() const { return set_.end(); }
  size_t size() const { return set_.size(); }
  bool empty() const { return set_.empty(); }
  // How many listed records have a rank that does not read.
  size_t unranked() const { return unranked_; }
  // Where the record stands, or end() when the index does not hold it.
  iterator find(const StoredRecord* r) const { return set_.find(r); }
  // Whether the index lists a before b (both held by it).
  bool before(const StoredRecord* a, const StoredRecord* b) const { return set_.key_comp()(a, b); }
  // The tie text the index orders the record by.
  std::string_view tieOf(const StoredRecord* r) const { return set_.key_comp().tieOf(r); }
  // The first record placed after the place and tie text (upper), or not
  // before them (lower); records' keys play no part.
  iterator upperBound(const IndexPlace& place, std::string_view tie) const {
    return set_.upper_bound(Order::Probe{place, tie});
  }
  iterator lowerBound(const IndexPlace& place, std::string_view tie) const {
    return set_.lower_bound(Order::Probe{place, tie});
  }

 private:
  friend class Store;
  void insert(const StoredRecord* r);
  void erase(const StoredRecord* r);
  const IndexPlace& placeOf(const StoredRecord* r) const { return r->places_[set_.key_comp().slot]; }

  Set set_;
  size_t unranked_ = 0;
};

}  // namespace tamsel
