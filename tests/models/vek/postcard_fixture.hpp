// The mail twin in its canonical world, with what the postcard tests add:
// records put straight into any register (the account, odd seeded shapes),
// a world clock set by hand, a look at the sequences, and valid bodies to
// spoil one member at a time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>

#include "models/vek/mail_twin_fixture.hpp"
#include "runtime/base/timefmt.hpp"
#include "runtime/world/registers.hpp"
#include "runtime/world/store.hpp"

namespace vek::testing {

class PostcardTwin : public MailTwin {
 protected:
  void Put(const std::string& reg, const std::string& key, const std::string& recordJSON) {
    auto locked = twin_->LockWorld();
    locked.store().Put(reg, key, tamsel::MakeRecord(json::parse(recordJSON).as_object()));
  }
  // The stored record as JSON, or null.
  json::value Get(const std::string& reg, const std::string& key) {
    auto locked = twin_->LockWorld();
    tamsel::Record r = locked.store().Get(reg, key);
    return r == nullptr ? json::value(nullptr) : json::value(*r);
  }
  size_t Count(const std::string& reg) {
    auto locked = twin_->LockWorld();
    return locked.store().All(reg).size();
  }
  // The last value drawn from the sequence (0 when never drawn).
  int64_t Seq(const std::string& name) {
    auto locked = twin_->LockWorld();
    const auto& seqs = locked.regs().Seqs();
    auto it = seqs.find(name);
    return it == seqs.end() ? 0 : it->second;
  }
  // The next request that reads the clock reads this instant (RFC 3339).
  void NextNow(const std::string& rfc3339) {
    auto t = tamsel::ParseRFC3339(rfc3339);
    ASSERT_TRUE(t.ok()) << rfc3339;
    auto locked = twin_->LockWorld();
    ASSERT_TRUE(locked.regs().SetClock(*t - std::chrono::milliseconds(1)).ok()) << rfc3339;
  }

  // POST /postcards with a JSON body.
  Reply Create(const json::value& body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Call("POST", "/postcards", json::serialize(body), std::move(headers));
  }
};

// An inline US address.
inline json::object USInline(const std::string& line1 = "1 Main St") {
  return json::object{{"name", "Ava Stone"},      {"address_line1", line1}, {"address_city", "Portland"},
                      {"address_state", "ME"},     {"address_zip", "04101"}, {"address_country", "US"}};
}

// A body that passes every check: recipient named by id, template artwork.
inline json::object ValidPostcard() {
  return json::object{{"to", "adr_0000000000001001"},
                      {"from", "adr_000000000000100f"},
                      {"front", "tmpl_front"},
                      {"back", "tmpl_back"},
                      {"use_type", "marketing"}};
}

// The body with the members changed; a member set to the text "<absent>"
// is removed.
inline json::object With(json::object body, const json::object& changes) {
  for (const auto& member : changes) {
    if (member.value() == "<absent>") {
      body.erase(member.key());
    } else {
      body[member.key()] = member.value();
    }
  }
  return body;
}

}  // namespace vek::testing
