// GET /postcards/{psc_id}: one postcard as a complete service object,
// whatever shape the stored record has. A cancellation or deletion record,
// when one exists, is laid over the postcard; missing fields get defaults,
// missing asset links are generated, and the addresses are expanded. Stored
// records are never changed.
#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "models/vek/mail.hpp"
#include "models/vek/postcard_time.hpp"
#include "models/vek/twin.hpp"

namespace vek {
namespace {

namespace json = twinapi::json;

// Overlay records describing cancelled and deleted postcards, by postcard id.
constexpr std::string_view kCanceledRegister = "state_postcard_canceled";
constexpr std::string_view kDeletedRegister = "state_postcard_deleted";

// Generated links never expire before 2030-01-01T00:00:00Z.
constexpr std::string_view kLinkExpiry = "1893456000";
// Every generated link's signature is a digest of this prefix and its path.
constexpr std::string_view kLinkSigningPrefix = "vek-link-signing";
static_assert(kLinkSigningPrefix.size() == 16);
constexpr size_t kSignatureDigits = 40;

bool IsNonEmptyText(const json::value* v) { return v != nullptr && v->is_string() && !v->get_string().empty(); }

// The first 40 lower-case hexadecimal digits of the SHA-256 digest of the
// signing prefix followed by the path.
std::string iv_get_postcards_psc_id_sig(std::string_view path) {
  std::string data(kLinkSigningPrefix);
  data += path;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len && hex.size() < kSignatureDigits; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

// A generated link: the file under /postcards/ (named id + "_" + name),
// signed over id + "/" + name.
std::string GeneratedLink(std::string_view id, std::string_view name) {
  const std::string sid(id);
  const std::string sname(name);
  return std::string(kAssetOrigin) + "/postcards/" + sid + "_" + sname + "?expires=" + std::string(kLinkExpiry) +
         "&signature=" + iv_get_postcards_psc_id_sig(sid + "/" + sname);
}

// A thumbnail entry with every size that lacks a link given its default.
json::object iv_get_postcards_psc_id_thumbEntry(std::string_view id, std::string_view name,
                                                const json::object& entry) {
  json::object out = entry;
  for (std::string_view size : {"small", "medium", "large"}) {
    if (!IsNonEmptyText(out.if_contains(size))) {
      out[size] = GeneratedLink(id, std::string(name) + "_thumb_" + std::string(size) + "_1.png");
    }
  }
  return out;
}

// One entry per stored thumbnail (front, back, then page2, page3, ... by the
// position's last digit), or a front and a back when none are stored.
json::array iv_get_postcards_psc_id_thumbnails(std::string_view id, const json::value* stored) {
  static const json::object kEmpty;
  json::array out;
  const json::array* list = stored != nullptr ? stored->if_array() : nullptr;
  const size_t count = list != nullptr && !list->empty() ? list->size() : 2;
  for (size_t i = 0; i < count; ++i) {
    const json::object* entry = list != nullptr && !list->empty() ? (*list)[i].if_object() : nullptr;
    std::string name = i == 0 ? "front" : i == 1 ? "back" : "page" + std::to_string(i % 10);
    out.push_back(iv_get_postcards_psc_id_thumbEntry(id, name, entry != nullptr ? *entry : kEmpty));
  }
  return out;
}

// A postcard's "to" or "from": the stored address an id names (or a stub
// with the id), an embedded object over the stored address it names, or an
// empty object; then the keys every address shows. Deleted addresses are
// expanded like any other.
json::object iv_get_postcards_psc_id_address(const twinapi::Ctx& c, const json::value* v,
                                             const std::string& nowText) {
  json::object out;
  if (v != nullptr && v->is_string()) {
    if (twinapi::Record stored = c.Store->Get(kAddressRegister, std::string_view(v->get_string()))) {
      out = *stored;
    } else {
      out["id"] = v->get_string();
    }
  } else if (v != nullptr && v->is_object()) {
    const json::object& embedded = v->get_object();
    const json::value* id = embedded.if_contains("id");
    twinapi::Record stored =
        IsNonEmptyText(id) ? c.Store->Get(kAddressRegister, std::string_view(id->get_string())) : nullptr;
    if (stored != nullptr) {
      out = *stored;
      for (const auto& member : embedded) out[member.key()] = member.value();
    } else {
      out = embedded;
    }
  }
  if (!out.contains("object")) out["object"] = "address";
  for (std::string_view key : {"date_created", "date_modified"}) {
    if (!IsNonEmptyText(out.if_contains(key))) out[key] = nowText;
  }
  for (std::string_view key : {"email", "phone"}) {
    if (!out.contains(key)) out[key] = nullptr;
  }
  return out;
}

struct Found {
  json::object record;
  bool overlaid = false;
};

// The postcard under the id or with that "id", with a cancellation or
// deletion record laid over it.
std::optional<Found> iv_get_postcards_psc_id_find(const twinapi::Ctx& c, std::string_view id) {
  if (id.empty()) return std::nullopt;
  const twinapi::Record base = c.Store->Lookup(kPostcardRegister, "id", id);
  twinapi::Record overlay = c.Store->Lookup(kCanceledRegister, "id", id);
  if (overlay == nullptr) overlay = c.Store->Lookup(kDeletedRegister, "id", id);
  if (base == nullptr && overlay == nullptr) return std::nullopt;
  if (overlay == nullptr) return Found{*base, false};
  Found found{base != nullptr ? *base : json::object(), true};
  for (const auto& member : *overlay) found.record[member.key()] = member.value();
  return found;
}

// The found record completed with every field a postcard shows.
json::object iv_get_postcards_psc_id_defaultRec(twinapi::Ctx& c, std::string_view id, json::object rec,
                                                bool overlaid) {
  const UTCInstant now = FromInstant(c.Now());
  const std::string nowText = FormatUTCTimestamp(now);

  rec["id"] = id;
  rec["object"] = "postcard";
  const std::pair<std::string_view, std::string> textDefaults[] = {
      {"description", "Demo Postcard"},
      {"size", "4x6"},
      {"mail_type", "usps_first_class"},
      {"carrier", "USPS"},
      {"status", "processed"},
      {"date_created", nowText},
      {"date_modified", nowText},
      {"send_date", nowText},
      {"expected_delivery_date", FormatUTCDate(now)},
      {"url", GeneratedLink(id, "1.pdf")},
  };
  for (const auto& [key, value] : textDefaults) {
    if (!IsNonEmptyText(rec.if_contains(key))) rec[key] = value;
  }

  const json::value* deleted = rec.if_contains("deleted");
  const bool isDeleted = overlaid || (deleted != nullptr && deleted->is_bool() && deleted->get_bool());
  rec["deleted"] = isDeleted ? json::value(true) : json::value(nullptr);

  if (!rec.contains("fsc")) rec["fsc"] = false;
  if (!rec.contains("metadata")) rec["metadata"] = json::object();
  if (!rec.contains("tracking_events")) rec["tracking_events"] = json::array();
  for (std::string_view key : {"use_type", "merge_variables", "failure_reason", "campaign_id", "front_template_id",
                               "back_template_id", "front_template_version_id", "back_template_version_id"}) {
    if (!rec.contains(key)) rec[key] = nullptr;
  }

  json::array thumbnails = iv_get_postcards_psc_id_thumbnails(id, rec.if_contains("thumbnails"));
  rec["thumbnails"] = std::move(thumbnails);
  json::object to = iv_get_postcards_psc_id_address(c, rec.if_contains("to"), nowText);
  json::object from = iv_get_postcards_psc_id_address(c, rec.if_contains("from"), nowText);
  rec["to"] = std::move(to);
  rec["from"] = std::move(from);
  return rec;
}

}  // namespace

void Handle_iv_get_postcards_psc_id(twinapi::Ctx& c) {
  if (!RequireAPIKey(c, kUnauthorizedMessage)) return;
  const std::string id = c.Path("psc_id");
  std::optional<Found> found = iv_get_postcards_psc_id_find(c, id);
  if (!found) return WriteError(c, kStatusNotFound, kCodeNotFound, "postcard not found");
  c.JSON(200, iv_get_postcards_psc_id_defaultRec(c, id, std::move(found->record), found->overlaid));
}

}  // namespace vek
