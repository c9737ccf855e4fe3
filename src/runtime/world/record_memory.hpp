// The stored form of a record: the object, everything inside it (keys, texts,
// nested objects and arrays) and the shared_ptr's control block, laid out in
// one block of memory sized to fit exactly.
//
// The block is a memory resource of its own, shared by reference count with
// every value that names it. Once the record is built the block is sealed:
// whatever is allocated later through the record's storage (a copy made by a
// handler, `json::object copy = *record;`, takes the original's storage; a
// seed merging fields into the stored record in place) comes from the heap
// and goes back to it when freed, so reads never grow a stored record and a
// copy may safely outlive the record it was made from. Memory inside the
// block is never reused: a field replaced in place leaves its old bytes
// behind until the record goes.
#pragma once

#include <cstddef>
#include <memory>

#include "runtime/json/json.hpp"

namespace tamsel {

// A deep copy of the fields in a block of its own, as described above.
std::shared_ptr<json::object> CompactRecord(const json::object& fields);

// The bytes of the block CompactRecord builds for the fields, padding
// included: what the record costs beyond its resource's bookkeeping.
std::size_t CompactRecordBytes(const json::object& fields);

// What a stored record holds: the block CompactRecord built for it, or, for
// a record laid out otherwise, the block it would take.
std::size_t RecordBytes(const json::object& record);

}  // namespace tamsel
