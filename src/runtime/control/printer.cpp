#include "runtime/control/printer.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/base/text.hpp"
#include "runtime/base/timefmt.hpp"
#include "runtime/json/json_writer.hpp"

namespace tamsel {

namespace {

constexpr size_t kMaxLine = 400;
constexpr size_t kMaxValue = 80;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
constexpr std::string_view kTimes = "\xC3\x97";         // U+00D7

// Shows every character that could move the cursor, recolour or rewrite the
// terminal, or break the one-line-per-event rule as \xNN: C0 controls, DEL
// and the C1 controls (by code point), and each byte that is not valid UTF-8.
// Everything else, backslashes included, is left as it is, so escaping an
// escaped text changes nothing.
std::string EscapeControls(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto hexEscape = [](std::string& out, unsigned v) {
    out += "\\x";
    out += kHex[(v >> 4) & 0xF];
    out += kHex[v & 0xF];
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    const size_t n = DecodeRune(s, i, &r);
    if (n == 0) {
      hexEscape(out, static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (r < 0x20 || (r >= 0x7F && r < 0xA0)) {
      hexEscape(out, static_cast<unsigned>(r));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The length of the piece at the start of s that a cut must keep whole: an
// escape \xNN, a valid UTF-8 character, or a stray byte.
size_t UnitLength(std::string_view s) {
  if (s.size() >= 4 && s[0] == '\\' && s[1] == 'x' && IsHexDigit(s[2]) && IsHexDigit(s[3])) return 4;
  const size_t len = ValidUTF8Length(s);
  return len == 0 ? 1 : len;
}

// Keeps whole texts of up to `limit` bytes; a longer one becomes its first
// limit-1 bytes and an ellipsis. The cut moves back to the start of a
// character or escape it would split, so that a valid UTF-8 text stays valid
// and an escape is shown whole or not at all.
std::string Cut(std::string s, size_t limit) {
  if (s.size() <= limit) return s;
  const size_t keep = limit - 1;
  size_t pos = 0;
  while (pos < keep) {
    const size_t len = UnitLength(std::string_view(s).substr(pos));
    if (pos + len > keep) break;
    pos += len;
  }
  s.resize(pos);
  s += kEllipsis;
  return s;
}

// The shortest decimal that reads back as d, in plain notation.
std::string PlainDecimal(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  // Shortest round-trip digits and exponent from the form "-d.ddde+XX".
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string out;
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  std::string digits;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits += *p;
  }
  ++p;
  const bool negExp = *p == '-';
  int exp = 0;
  std::from_chars(p + 1, r.ptr, exp);
  if (negExp) exp = -exp;
  const int n = static_cast<int>(digits.size());
  if (exp >= n - 1) {
    out += digits;
    out.append(static_cast<size_t>(exp - (n - 1)), '0');
  } else if (exp >= 0) {
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<size_t>(exp + 1));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

// A value's text before any cut: what printedValue shows, and the generic
// form of the status and duration of a request line. Absent prints as null.
std::string ValueText(const json::value* v) {
  if (v == nullptr) return "null";
  switch (v->kind()) {
    case json::kind::null:
      return "null";
    case json::kind::string:
      return std::string(v->get_string());
    case json::kind::double_:
      return PlainDecimal(v->get_double());
    case json::kind::int64:
      return std::to_string(v->get_int64());
    case json::kind::uint64:
      return std::to_string(v->get_uint64());
    case json::kind::bool_:
      return v->get_bool() ? "true" : "false";
    default: {
      JSONWriteOptions opts;
      opts.escapeHTML = true;
      std::string out;
      if (AppendJSON(out, *v, opts).ok()) return out;
      // Only non-finite numbers inside fail the writer; any readable form
      // will do for them.
      return json::serialize(*v);
    }
  }
}

// The member's text, or the empty text when it is missing or not a text.
std::string TextMember(const json::object& m, std::string_view key) {
  const json::value* v = m.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string());
}

// The member when it is an object with at least one member.
const json::object* NonEmptyObject(const json::object& m, std::string_view key) {
  const json::value* v = m.if_contains(key);
  if (v == nullptr || !v->is_object() || v->get_object().empty()) return nullptr;
  return &v->get_object();
}

// The offset at the end of an RFC 3339 time stamp that has already parsed.
std::chrono::minutes WrittenOffset(std::string_view at) {
  if (at.empty() || at.back() == 'Z' || at.back() == 'z' || at.size() < 6) return std::chrono::minutes(0);
  const std::string_view off = at.substr(at.size() - 6);  // "+hh:mm"
  int hh = 0;
  int mm = 0;
  std::from_chars(off.data() + 1, off.data() + 3, hh);
  std::from_chars(off.data() + 4, off.data() + 6, mm);
  const std::chrono::minutes m(hh * 60 + mm);
  return off[0] == '-' ? -m : m;
}

}  // namespace

const std::array<std::string_view, 5>& PrintScope::Classes() {
  static const std::array<std::string_view, 5> classes = {"private", "public", "writes", "reads", "control"};
  return classes;
}

PrintScope PrintScope::Default() {
  PrintScope s;
  s.Add("private");
  s.Add("writes");
  s.Add("control");
  return s;
}

PrintScope PrintScope::All() {
  PrintScope s;
  s.on_.fill(true);
  return s;
}

bool PrintScope::Add(std::string_view cls) {
  const auto& classes = Classes();
  for (size_t i = 0; i < classes.size(); ++i) {
    if (classes[i] == cls) {
      on_[i] = true;
      return true;
    }
  }
  return false;
}

bool PrintScope::Has(std::string_view cls) const {
  const auto& classes = Classes();
  for (size_t i = 0; i < classes.size(); ++i) {
    if (classes[i] == cls) return on_[i];
  }
  return false;
}

bool PrintScope::Empty() const {
  return std::none_of(on_.begin(), on_.end(), [](bool on) { return on; });
}

std::string PrintScope::String() const {
  if (Empty()) return "off";
  std::string out;
  const auto& classes = Classes();
  for (size_t i = 0; i < classes.size(); ++i) {
    if (!on_[i]) continue;
    if (!out.empty()) out += ',';
    out += classes[i];
  }
  return out;
}

Result<PrintScope> ParsePrintScope(std::string_view text) {
  const std::string_view t = TrimUnicodeSpace(text);
  if (t.empty() || t == "on") return PrintScope::Default();
  if (t == "all") return PrintScope::All();
  if (t == "off") return PrintScope();
  PrintScope scope;
  size_t start = 0;
  for (;;) {
    const size_t comma = t.find(',', start);
    const std::string_view piece =
        TrimUnicodeSpace(t.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!scope.Add(piece)) {
      return Error("unknown event class " + Quote(piece) +
                   " (classes: private, public, writes, reads, control; or on/off/all)");
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return scope;
}

std::string_view eventClass(const Event& ev) {
  if (ev.Kind == "effect") return TextMember(ev.Data, "owner").empty() ? "public" : "private";
  if (ev.Kind == "request") {
    const json::value* m = ev.Data.if_contains("method");
    if (m != nullptr && m->is_string()) {
      const std::string_view method = m->get_string();
      if (method == "GET" || method == "HEAD" || method == "OPTIONS") return "reads";
    }
    return "writes";
  }
  return "control";
}

std::string printedClock(std::string_view at) {
  auto t = ParseRFC3339(at);
  if (!t.ok()) return std::string(at);
  using namespace std::chrono;
  const auto local = floor<milliseconds>(*t + WrittenOffset(at));
  const auto ms = (local - floor<days>(local)).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", static_cast<int>(ms / 3600000),
                static_cast<int>(ms / 60000 % 60), static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000));
  return buf;
}

std::string kvLine(const json::object& m) {
  std::vector<std::string_view> keys;
  keys.reserve(m.size());
  for (const auto& kv : m) keys.push_back(kv.key());
  std::sort(keys.begin(), keys.end());
  std::string out;
  for (const auto& key : keys) {
    if (!out.empty()) out += ' ';
    out += key;
    out += '=';
    out += printedValue(m.at(key));
  }
  return out;
}

std::string printedValue(const json::value& v) { return Cut(EscapeControls(ValueText(&v)), kMaxValue); }

std::string formatEvent(const Event& ev) {
  const json::object& d = ev.Data;
  std::string line = printedClock(ev.At);
  if (ev.Kind == "request") {
    line += " REQ " + TextMember(d, "method") + " " + TextMember(d, "path") + " -> " +
            ValueText(d.if_contains("status"));
    if (const json::value* ms = d.if_contains("duration_ms")) line += " (" + ValueText(ms) + "ms)";
  } else if (ev.Kind == "effect") {
    std::string label = TextMember(d, "type");
    if (label.empty()) label = TextMember(d, "effect");
    line += " FX  " + label;
    const std::string owner = TextMember(d, "owner");
    if (!owner.empty()) line += " owner=" + owner;
    if (const json::object* payload = NonEmptyObject(d, "payload")) {
      // A message envelope shows its message, not the wrapping.
      const json::object* msg = NonEmptyObject(*payload, "msg");
      line += " " + kvLine(msg != nullptr ? *msg : *payload);
    }
  } else {
    line += " CTL " + TextMember(d, "op");
    if (const json::object* detail = NonEmptyObject(d, "detail")) line += " " + kvLine(*detail);
  }
  // Escaped whole, so that no text of the event (a path, a method, an op,
  // a detail's keys) reaches the terminal raw; values escaped above stay as
  // they are.
  return Cut(EscapeControls(line), kMaxLine);
}

void PrintEvents(SubscriberQueue& queue, std::ostream& out, const PrintScope& scope) {
  const auto writeLine = [&out](const std::string& line) {
    out << line << '\n';
    out.flush();
    // A failed write loses its line only; the next one is tried afresh.
    if (!out) out.clear();
  };
  // The op of the last printed line when it was a control line. A run folds
  // only behind a printed control line, so an event with an empty op never
  // counts as a repeat of a request.
  std::optional<std::string> lastOp;
  int64_t pending = 0;
  Event pendingEvent;
  while (std::optional<Event> ev = queue.Pop()) {
    if (!scope.Has(eventClass(*ev))) continue;
    const bool control = ev->Kind == "control";
    const std::string op = control ? TextMember(ev->Data, "op") : std::string();
    if (control && lastOp == op) {
      ++pending;
      pendingEvent = std::move(*ev);
      continue;
    }
    if (pending > 0) {
      writeLine(formatEvent(pendingEvent) + " " + std::string(kTimes) + std::to_string(pending));
      pending = 0;
    }
    writeLine(formatEvent(*ev));
    if (control) {
      lastOp = op;
    } else {
      lastOp.reset();
    }
  }
  if (pending > 0) writeLine(formatEvent(pendingEvent) + " " + std::string(kTimes) + std::to_string(pending));
}

std::function<void()> startEventPrinter(ActivityLog& log, std::ostream& out, const PrintScope& scope) {
  if (scope.Empty()) return [] {};
  Subscription sub = log.Subscribe();

  // Owns the printer's thread; dropping the last copy of the stop operation
  // without calling it lets the printer run on, detached.
  struct Runner {
    std::thread thread;
    std::once_flag stopped;
    ~Runner() {
      if (thread.joinable()) thread.detach();
    }
  };
  auto runner = std::make_shared<Runner>();
  runner->thread = std::thread([queue = sub.events, &out, scope] { PrintEvents(*queue, out, scope); });
  return [runner, cancel = std::move(sub.cancel)] {
    std::call_once(runner->stopped, [&] {
      cancel();
      runner->thread.join();
    });
  };
}

}  // namespace tamsel
