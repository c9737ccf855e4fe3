// Network bodies and profiles: any body either decodes or is refused with a
// message. A decoded profile is checked, encoded and digested; a valid one is
// installed in a shaper that then draws delays and rejects for a few
// endpoints, each delay between zero and the cap; its refusals' heads can be
// written.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "runtime/base/random.hpp"
#include "runtime/http/reply_head.hpp"
#include "runtime/json/json.hpp"
#include "runtime/network/netshape.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  tamsel::Result<tamsel::NetworkBody> decoded = tamsel::DecodeNetworkBody(body);
  if (!decoded.ok()) {
    FUZZ_CHECK(!decoded.error().message().empty());
    return 0;
  }
  const auto& profile = decoded->profile;
  if (!profile) return 0;

  // The encoding is JSON whatever the profile holds.
  const std::string encoded = tamsel::EncodeProfileJSON(*profile);
  FUZZ_CHECK(tamsel::ParseJSON(encoded).ok());
  if (tamsel::Status err = profile->validate(); !err.ok()) {
    FUZZ_CHECK(!err.message().empty());
    return 0;
  }

  // A valid profile's refusals leave heads the writer can carry.
  auto headOk = [](const std::optional<tamsel::EndpointShape>& shape) {
    if (!shape || !shape->Reject) return true;
    tamsel::BufferedResponse out;
    shape->Reject->writeTo(out);
    return tamsel::CheckReplyFields(out).ok();
  };
  FUZZ_CHECK(headOk(profile->Default));
  if (profile->Endpoints) {
    for (const auto& [key, shape] : *profile->Endpoints) FUZZ_CHECK(headOk(shape));
  }
  // Checked against a twin's routes, the profile is refused only for a key
  // that names none of them.
  if (tamsel::Status err = profile->validateFor({"GET /addresses", "POST /postcards"}); !err.ok()) {
    FUZZ_CHECK(err.message().rfind("endpoints: unknown endpoint key ", 0) == 0);
  }

  tamsel::NetShaper shaper;
  shaper.install(profile, "fuzz");
  shaper.setEnabled(true);
  FUZZ_CHECK(shaper.digest().rfind("sha256:", 0) == 0);
  tamsel::Random rng(1);
  for (std::string_view key : {" ", "GET /addresses", "POST /postcards"}) {
    for (int i = 0; i < 3; ++i) {
      const tamsel::NetShaper::Delays d = shaper.draw(key, rng);
      FUZZ_CHECK(d.in.count() >= 0 && d.in <= tamsel::kMaxShapedDelay);
      FUZZ_CHECK(d.out.count() >= 0 && d.out <= tamsel::kMaxShapedDelay);
      (void)shaper.drawReject(key, rng);
    }
  }
  if (profile->Endpoints) {
    for (const auto& [key, shape] : *profile->Endpoints) (void)shaper.draw(key, rng);
  }
  for (const auto& [name, spec] : profile->Effects) {
    const std::chrono::nanoseconds d = shaper.sample(&spec, "effect:" + name, rng);
    FUZZ_CHECK(d.count() >= 0 && d <= tamsel::kMaxShapedDelay);
    (void)tamsel::icdfMs(spec.QuantilesMs, 0.5);
  }
  return 0;
}
