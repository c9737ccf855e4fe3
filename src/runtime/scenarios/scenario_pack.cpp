#include "runtime/scenarios/scenario_pack.hpp"

#include <zlib.h>

#include <array>
#include <charconv>
#include <compare>
#include <mutex>
#include <utility>

#include "runtime/base/mutex.hpp"
#include "runtime/base/text.hpp"
#include "runtime/json/json.hpp"
#include "runtime/json/raw_scan.hpp"

namespace tamsel {

namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view LastElement(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// ---------------------------------------------------------------------------
// Raw member text: the JSON reader keeps no source text, so the bytes of a
// member's value are found by the raw scanner in text the reader has already
// accepted.

struct RawMember {
  std::string name;  // decoded
  std::string_view value;
};

// The members of an accepted JSON object, in document order, duplicates kept.
std::vector<RawMember> RawMembers(std::string_view object) {
  std::vector<RawMember> out;
  for (const RawJSONMember& m : RawJSONMembers(object)) {
    Result<json::value> decoded = ParseJSON(m.key);
    std::string name = decoded.ok() && decoded->is_string() ? std::string(decoded->get_string()) : std::string(m.key);
    out.push_back(RawMember{std::move(name), m.value});
  }
  return out;
}

// ---------------------------------------------------------------------------
// Typed decoding of raw member values.

std::string Describe(std::string_view raw) {
  switch (raw.front()) {
    case '"':
      return "a string";
    case '{':
      return "an object";
    case '[':
      return "an array";
    case 't':
    case 'f':
      return "a boolean";
    case 'n':
      return "null";
    default:
      return "the number " + std::string(raw);
  }
}

Error WrongType(std::string_view field, std::string_view raw, std::string_view want) {
  return Error(std::string(field) + " must be " + std::string(want) + ", not " + Describe(raw));
}

// A JSON null leaves a text field as it is.
Status DecodeText(std::string_view field, std::string_view raw, std::string& out) {
  if (raw == "null") return Status::Ok();
  if (raw.front() != '"') return WrongType(field, raw, "a string");
  Result<json::value> v = ParseJSON(raw);
  if (!v.ok() || !v->is_string()) return WrongType(field, raw, "a string");
  out = std::string(v->get_string());
  return Status::Ok();
}

Status DecodeBool(std::string_view field, std::string_view raw, bool& out) {
  if (raw == "null") return Status::Ok();
  if (raw != "true" && raw != "false") return WrongType(field, raw, "a boolean");
  out = raw == "true";
  return Status::Ok();
}

// Only an integer literal that fits a signed 64-bit integer is accepted: a
// fraction or an exponent is refused even when its value is whole.
Result<int64_t> DecodeInt64(std::string_view field, std::string_view raw) {
  int64_t n = 0;
  const auto [ptr, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  if (ec != std::errc() || ptr != raw.data() + raw.size()) {
    return WrongType(field, raw, "a signed 64-bit integer");
  }
  return n;
}

// Member names match fields without regard to case. Besides ASCII, the only
// characters that fold onto the ASCII letters of a field name are the Kelvin
// sign (k) and the long s (s).
std::string FoldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (name.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else if (name.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      i += 1;
    } else {
      const char c = name[i];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

// The member that fills `field`: the last exact match, else the last one
// equal ignoring case.
const RawMember* Pick(const std::vector<RawMember>& members, std::string_view field) {
  const RawMember* exact = nullptr;
  const RawMember* folded = nullptr;
  for (const auto& m : members) {
    if (m.name == field) {
      exact = &m;
    } else if (FoldName(m.name) == field) {
      folded = &m;
    }
  }
  return exact != nullptr ? exact : folded;
}

Status DecodeFrame(size_t index, std::string_view raw, ScenarioFrame& frame) {
  const std::string where = "tape[" + std::to_string(index) + "]";
  if (raw == "null") return Status::Ok();
  if (raw.front() != '{') return WrongType(where, raw, "an object");
  const std::vector<RawMember> members = RawMembers(raw);
  if (const RawMember* m = Pick(members, "at_ms"); m != nullptr && m->value != "null") {
    Result<int64_t> at = DecodeInt64(where + ".at_ms", m->value);
    if (!at.ok()) return at.error();
    frame.AtMs = *at;
  }
  if (const RawMember* m = Pick(members, "seed")) frame.Seed = std::string(m->value);
  if (const RawMember* m = Pick(members, "network")) frame.Network = std::string(m->value);
  return Status::Ok();
}

constexpr std::string_view kKnownMembers[] = {"name", "summary", "capability", "seed", "clock",
                                              "rng_seed", "network", "tape", "loop"};

bool IsKnownMember(std::string_view name) {
  for (std::string_view known : kKnownMembers) {
    if (name == known) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The process-wide decoding cache: several servers built in one process (as
// tests do) decode each distinct file once. A file is known by its name and
// its bytes, held whole: scenario files are small, and comparing them needs
// no hashing at boot.

struct CacheKey {
  std::string name;
  std::string bytes;

  auto operator<=>(const CacheKey&) const = default;
};

class DecodedScenarios {
 public:
  std::optional<Scenario> Find(const CacheKey& key) {
    MutexLock lock(mu_);
    auto it = cache_.find(key);
    if (it == cache_.end()) return std::nullopt;
    return it->second;
  }

  // Concurrent decodes of one file store equal scenarios; the last one stays.
  void Put(CacheKey key, const Scenario& scenario) {
    MutexLock lock(mu_);
    cache_.insert_or_assign(std::move(key), scenario);
  }

 private:
  Mutex mu_;
  std::map<CacheKey, Scenario> cache_ GUARDED_BY(mu_);
};

// Never destroyed, so no thread still running at exit finds it gone.
DecodedScenarios& Cache() {
  static auto* cache = new DecodedScenarios();
  return *cache;
}

// ---------------------------------------------------------------------------
// Gzip.

// Why the bytes do not open a gzip stream, or none when the fixed part of
// the header is sound.
std::optional<std::string> GzipHeaderProblem(std::string_view b) {
  constexpr size_t kFixedHeader = 10;
  if (b.empty()) return "empty file";
  if (b.size() >= 2 && (static_cast<unsigned char>(b[0]) != 0x1f || static_cast<unsigned char>(b[1]) != 0x8b)) {
    return "invalid header";
  }
  if (b.size() < kFixedHeader) return "truncated header";
  if (b[2] != 8 || (static_cast<unsigned char>(b[3]) & 0xe0) != 0) return "invalid header";
  return std::nullopt;
}

// Owns one zlib inflate stream.
class Inflater {
 public:
  Inflater() { ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK; }  // gzip framing only
  ~Inflater() {
    if (ok_) inflateEnd(&zs_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool ok() const { return ok_; }
  z_stream& stream() { return zs_; }

 private:
  z_stream zs_{};
  bool ok_ = false;
};

std::string ZlibMessage(const z_stream& zs, int rc) {
  if (zs.msg != nullptr) return zs.msg;
  return zError(rc);
}

}  // namespace

Status Scenario::UnmarshalJSON(std::string_view bytes) {
  Result<json::value> doc = ParseJSON(bytes);
  if (!doc.ok()) return Error("invalid JSON: " + doc.error().message());
  const std::string_view text = bytes.substr(SkipJSONSpace(bytes, 0));
  if (!doc->is_object()) {
    return Error("a scenario must be a JSON object, not " + Describe(text.substr(0, JSONValueEnd(text, 0))));
  }
  const std::vector<RawMember> members = RawMembers(text);

  std::pair<std::string_view, std::string*> texts[] = {
      {"name", &Name}, {"summary", &Summary}, {"capability", &Capability}, {"clock", &Clock}};
  for (auto& [field, out] : texts) {
    if (const RawMember* m = Pick(members, field)) {
      if (Status err = DecodeText(field, m->value, *out); !err.ok()) return err;
    }
  }
  if (const RawMember* m = Pick(members, "seed")) Seed = std::string(m->value);
  if (const RawMember* m = Pick(members, "network")) Network = std::string(m->value);
  if (const RawMember* m = Pick(members, "rng_seed")) {
    if (m->value == "null") {
      RngSeed.reset();
    } else {
      Result<int64_t> seed = DecodeInt64("rng_seed", m->value);
      if (!seed.ok()) return seed.error();
      RngSeed = *seed;
    }
  }
  if (const RawMember* m = Pick(members, "tape")) {
    if (m->value == "null") {
      Tape.clear();
    } else if (m->value.front() != '[') {
      return WrongType("tape", m->value, "an array");
    } else {
      std::vector<ScenarioFrame> tape;
      for (std::string_view raw : RawJSONElements(m->value)) {
        ScenarioFrame frame;
        if (Status err = DecodeFrame(tape.size(), raw, frame); !err.ok()) return err;
        tape.push_back(std::move(frame));
      }
      Tape = std::move(tape);
    }
  }
  if (const RawMember* m = Pick(members, "loop")) {
    if (Status err = DecodeBool("loop", m->value, Loop); !err.ok()) return err;
  }

  // Extra is filtered by exact name: a member spelled "Name" fills Name above
  // and is kept here as well.
  std::map<std::string, std::string> extra;
  for (const auto& m : members) {
    if (!IsKnownMember(m.name)) extra.insert_or_assign(m.name, std::string(m.value));
  }
  if (!extra.empty()) Extra = std::move(extra);
  return Status::Ok();
}

Result<std::string> inflateScenario(std::string_view name, std::string_view bytes, size_t limit) {
  const std::string base(LastElement(name));
  if (auto problem = GzipHeaderProblem(bytes)) return Error(base + ": not gzip: " + *problem);

  Inflater inflater;
  if (!inflater.ok()) return Error(base + ": inflate: cannot start the inflater");
  z_stream& zs = inflater.stream();
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());

  std::string out;
  std::array<char, 16384> buf;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t produced = buf.size() - zs.avail_out;
    if (produced > limit - out.size()) {
      return Error(base + ": inflate: larger than " + SizeText(limit) + " once inflated");
    }
    out.append(buf.data(), produced);
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) return out;
      // A gzip file may be several members one after the other.
      if (inflateReset(&zs) != Z_OK) return Error(base + ": inflate: cannot restart the inflater");
      continue;
    }
    if (rc == Z_OK) continue;
    // With room in the output, no progress means the input ran out.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) return Error(base + ": inflate: unexpected EOF");
    return Error(base + ": inflate: " + ZlibMessage(zs, rc));
  }
}

Result<Scenario> parseScenarioFile(const EmbeddedFS& fs, std::string_view dir, std::string_view name) {
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  const std::string path =
      dir.empty() || dir == "." ? std::string(name) : std::string(dir) + "/" + std::string(name);
  Result<std::string> bytes = fs.ReadFile(path);
  if (!bytes.ok()) return bytes.error();

  CacheKey key{std::string(name), *bytes};
  if (std::optional<Scenario> cached = Cache().Find(key)) return std::move(*cached);

  std::string plain;
  if (EndsWith(name, ".gz")) {
    Result<std::string> inflated = inflateScenario(path, *bytes);
    if (!inflated.ok()) return inflated.error();
    plain = std::move(inflated).value();
  } else {
    plain = std::move(bytes).value();
  }

  Scenario scenario;
  if (Status err = scenario.UnmarshalJSON(plain); !err.ok()) return err.error();
  if (scenario.Name.empty()) {
    std::string_view base = name;
    if (EndsWith(base, ".gz")) base.remove_suffix(3);
    if (EndsWith(base, ".json")) base.remove_suffix(5);
    scenario.Name = std::string(base);
  }
  Cache().Put(std::move(key), scenario);
  return scenario;
}

ScenarioTable loadScenarioPacks(const std::vector<ScenarioPack>& packs) {
  auto failed = [](Error err) {
    ScenarioTable t;
    t.err = std::move(err);
    return t;
  };

  ScenarioTable table;
  for (const auto& pack : packs) {
    const std::string dir = pack.Dir.empty() ? "." : pack.Dir;
    if (pack.FS == nullptr) return failed(Error("scenario pack " + dir + ": no file tree"));
    Result<std::vector<EmbeddedFS::DirEntry>> entries = pack.FS->ReadDir(dir);
    if (!entries.ok()) return failed(entries.error().Wrap("scenario pack " + dir));
    for (const auto& entry : *entries) {
      if (entry.isDir) continue;
      if (!EndsWith(entry.name, ".json") && !EndsWith(entry.name, ".json.gz")) continue;
      Result<Scenario> scenario = parseScenarioFile(*pack.FS, dir, entry.name);
      if (!scenario.ok()) return failed(scenario.error().Wrap("scenario " + entry.name));
      std::string name = scenario->Name;
      table.scenarios.insert_or_assign(std::move(name), std::move(scenario).value());
    }
  }
  for (const auto& [name, scenario] : table.scenarios) table.names.push_back(name);
  return table;
}

}  // namespace tamsel
