// The console event printer: print scopes, event classes, line formats with
// their cuts, folding of repeated control operations, and the printer thread
// fed by the activity log.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <regex>
#include <sstream>

#include "runtime/base/text.hpp"
#include "runtime/control/printer.hpp"
#include "runtime/server.hpp"
#include "support/twin_harness.hpp"

namespace tamsel {
namespace {

constexpr const char* kClock0 = "2026-01-01T00:00:00Z";

Event Ctl(std::string op, json::value detail = nullptr, std::string at = kClock0) {
  json::object data;
  data["op"] = std::move(op);
  data["detail"] = std::move(detail);
  return Event{0, "control", std::move(at), std::move(data)};
}

Event Req(std::string method, std::string path, int status, std::optional<int> ms = std::nullopt,
          std::string at = kClock0) {
  json::object data{{"method", std::move(method)}, {"path", std::move(path)}, {"template", ""}, {"status", status}};
  if (ms) data["duration_ms"] = *ms;
  return Event{0, "request", std::move(at), std::move(data)};
}

Event Fx(json::object data, std::string at = kClock0) { return Event{0, "effect", std::move(at), std::move(data)}; }

PrintScope Scope(std::string_view text) {
  auto scope = ParsePrintScope(text);
  EXPECT_TRUE(scope.ok()) << text;
  return scope.ok() ? *scope : PrintScope();
}

// Runs the printer over the given events to the end of its queue.
std::string Printed(const std::vector<Event>& events, const PrintScope& scope) {
  SubscriberQueue queue(events.size() + 1);
  for (const auto& ev : events) queue.Offer(ev);
  queue.Close();
  std::ostringstream out;
  PrintEvents(queue, out, scope);
  return out.str();
}

TEST(PrintScope, ParsesWordsAndLists) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "private,writes,control"},
      {"on", "private,writes,control"},
      {" \t\n ", "private,writes,control"},
      {" on ", "private,writes,control"},
      {"all", "private,public,writes,reads,control"},
      {"off", "off"},
      {"writes , reads", "writes,reads"},
      {"reads,writes,reads", "writes,reads"},
      {"\xC2\xA0" "control\xE2\x80\x83", "control"},  // Unicode spaces trim too
  };
  for (const auto& [text, want] : cases) {
    auto scope = ParsePrintScope(text);
    ASSERT_TRUE(scope.ok()) << Quote(text) << ": " << scope.error().message();
    EXPECT_EQ(scope->String(), want) << Quote(text);
  }
  EXPECT_TRUE(Scope("off").Empty());
  EXPECT_EQ(Scope(""), PrintScope::Default());
}

TEST(PrintScope, UnknownClassNamesThePiece) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ON", "\"ON\""},
      {"Writes", "\"Writes\""},
      {"writes,", "\"\""},
      {"writes,,reads", "\"\""},
      {"all,reads", "\"all\""},
      {"reads,a\"b", "\"a\\\"b\""},
  };
  for (const auto& [text, quoted] : cases) {
    auto scope = ParsePrintScope(text);
    ASSERT_FALSE(scope.ok()) << text;
    EXPECT_EQ(scope.error().message(),
              "unknown event class " + quoted + " (classes: private, public, writes, reads, control; or on/off/all)");
  }
}

TEST(EventClass, ByKindOwnerAndMethod) {
  const std::vector<std::pair<Event, std::string>> cases = {
      {Fx({{"type", "t"}, {"owner", "alice"}}), "private"},
      {Fx({{"type", "t"}, {"owner", ""}}), "public"},
      {Fx({{"type", "t"}, {"owner", 5}}), "public"},
      {Fx({{"type", "t"}}), "public"},
      {Req("GET", "/a", 200), "reads"},
      {Req("HEAD", "/a", 200), "reads"},
      {Req("OPTIONS", "/a", 200), "reads"},
      {Req("get", "/a", 200), "writes"},
      {Req("POST", "/a", 200), "writes"},
      {Event{0, "request", kClock0, {{"method", 1}}}, "writes"},
      {Event{0, "request", kClock0, {}}, "writes"},
      {Ctl("reset"), "control"},
      {Event{0, "other", kClock0, {}}, "control"},
  };
  for (const auto& [ev, want] : cases) EXPECT_EQ(eventClass(ev), want) << ev.Kind;
}

TEST(FormatEvent, Lines) {
  const std::vector<std::pair<Event, std::string>> cases = {
      {Ctl("reset"), "00:00:00.000 CTL reset"},
      {Ctl("scenario", json::object{{"name", "vek_mailroom"}, {"frames", 0}}),
       "00:00:00.000 CTL scenario frames=0 name=vek_mailroom"},
      {Req("POST", "/addresses", 200, 3, "2026-02-01T00:00:00.001Z"),
       "00:00:00.001 REQ POST /addresses -> 200 (3ms)"},
      {Fx({{"effect", "e"}, {"type", "letter"}, {"payload", json::object{{"id", 7}}}, {"owner", "alice"}},
          "2026-02-01T00:00:00.002Z"),
       "00:00:00.002 FX  letter owner=alice id=7"},
      // Nothing after the op for a null or empty detail.
      {Ctl("reset", json::object{}), "00:00:00.000 CTL reset"},
      {Ctl("reset", json::array{1}), "00:00:00.000 CTL reset"},
      // No duration, missing texts.
      {Req("DELETE", "/a/1", 404), "00:00:00.000 REQ DELETE /a/1 -> 404"},
      {Event{0, "request", kClock0, {{"status", 200}}}, "00:00:00.000 REQ   -> 200"},
      // The effect name when the type is empty; a message envelope shows its
      // message; an empty one shows the payload.
      {Fx({{"effect", "mail.sent"}, {"type", ""}, {"payload", nullptr}}), "00:00:00.000 FX  mail.sent"},
      {Fx({{"effect", "e"}, {"type", "t"}, {"payload", json::object{{"msg", json::object{{"b", 2}, {"a", 1}}}}}}),
       "00:00:00.000 FX  t a=1 b=2"},
      {Fx({{"effect", "e"}, {"type", "t"}, {"payload", json::object{{"msg", json::object{}}, {"k", "v"}}}}),
       "00:00:00.000 FX  t k=v msg={}"},
      {Fx({{"effect", "e"}, {"type", "t"}, {"owner", ""}, {"payload", json::object{}}}), "00:00:00.000 FX  t"},
      // Any other kind prints as control.
      {Event{0, "note", kClock0, {{"op", "x"}}}, "00:00:00.000 CTL x"},
      // The clock: offset kept, milliseconds truncated; anything else as is.
      {Ctl("x", nullptr, "2026-03-04T13:04:05.1209+02:00"), "13:04:05.120 CTL x"},
      {Ctl("x", nullptr, "2026-03-04T00:30:00-05:00"), "00:30:00.000 CTL x"},
      {Ctl("x", nullptr, "yesterday"), "yesterday CTL x"},
      {Ctl("x", nullptr, ""), " CTL x"},
  };
  for (const auto& [ev, want] : cases) EXPECT_EQ(formatEvent(ev), want);
}

TEST(FormatEvent, LongLinesAreCutAt400Bytes) {
  // "00:00:00.000 CTL " is 17 bytes; the detail fills the rest.
  const auto lineWith = [](size_t opBytes, std::string tail = "") {
    return Ctl(std::string(opBytes, 'o') + tail);
  };
  EXPECT_EQ(formatEvent(lineWith(383)).size(), 400u);  // whole
  const std::string cut = formatEvent(lineWith(384));
  EXPECT_EQ(cut, "00:00:00.000 CTL " + std::string(382, 'o') + "\xE2\x80\xA6");
  // A cut that would split a character moves before it.
  const std::string utf8 = formatEvent(lineWith(381, "\xE2\x82\xAC\xE2\x82\xAC"));  // €€
  EXPECT_EQ(utf8, "00:00:00.000 CTL " + std::string(381, 'o') + "\xE2\x80\xA6");
}

// Texts from requests reach the console escaped: nothing an event carries
// can drive the terminal or forge a line.
TEST(FormatEvent, EscapesControlsAndBytesThatAreNotUTF8) {
  const std::vector<std::pair<Event, std::string>> cases = {
      // A clipboard-setting escape, a line erase and a forged request line.
      {Req("POST", "/\x1B]52;c;ZWNobyBwd25lZA==\x07\x1B[2K\r00:00:00.001 REQ POST /addresses -> 200 (1ms)", 404),
       R"(00:00:00.000 REQ POST /\x1b]52;c;ZWNobyBwd25lZA==\x07\x1b[2K\x0d00:00:00.001 REQ POST /addresses -> 200 (1ms) -> 404)"},
      {Req("POST", "/a\n00:00:00.002 CTL reset", 404), R"(00:00:00.000 REQ POST /a\x0a00:00:00.002 CTL reset -> 404)"},
      {Req("POST", "/\x1B[2J\t\x7F", 404), R"(00:00:00.000 REQ POST /\x1b[2J\x09\x7f -> 404)"},
      // C1 controls by code point; stray, cut-short and overlong bytes one
      // by one.
      {Req("POST", "/\xC2\x85\xC2\x9B" "31m\xC2\x9F", 404), R"(00:00:00.000 REQ POST /\x85\x9b31m\x9f -> 404)"},
      {Req("POST", "/\xFF\x80\xE2\x82/\xC0\xAF", 404), R"(00:00:00.000 REQ POST /\xff\x80\xe2\x82/\xc0\xaf -> 404)"},
      // Everything else stays as it is: backslashes, quotes, printable
      // Unicode, U+00A0 and U+2028.
      {Req("POST", "/a\\x1b\"\xC3\xA9\xC2\xA0\xE2\x80\xA8\xE2\x82\xAC", 200),
       "00:00:00.000 REQ POST /a\\x1b\"\xC3\xA9\xC2\xA0\xE2\x80\xA8\xE2\x82\xAC -> 200"},
      {Req("P\x1BST", "/a", 200), R"(00:00:00.000 REQ P\x1bST /a -> 200)"},
      // The extra members of a control body, names included.
      {Ctl("seed_rng", json::object{{"seed", 1}, {"note\x1B", "a\nb\x1B[2J"}}),
       R"(00:00:00.000 CTL seed_rng note\x1b=a\x0ab\x1b[2J seed=1)"},
      {Ctl("op\r"), R"(00:00:00.000 CTL op\x0d)"},
      {Fx({{"type", "t\x1B"}, {"owner", "al\nice"}, {"payload", json::object{{"k", "\xC2\x9B"}}}}),
       R"(00:00:00.000 FX  t\x1b owner=al\x0aice k=\x9b)"},
      {Ctl("x", nullptr, "not\na time"), R"(not\x0aa time CTL x)"},
  };
  for (const auto& [ev, want] : cases) EXPECT_EQ(formatEvent(ev), want);
}

// The cuts count escaped bytes, and never split an escape.
TEST(FormatEvent, CutsAfterEscapingAndKeepsEscapesWhole) {
  // 17 bytes of clock and kind, 380 of op, then two escapes of 4 bytes: the
  // first would end at byte 401, past the 399 kept.
  EXPECT_EQ(formatEvent(Ctl(std::string(380, 'o') + "\x1B\x1B")),
            "00:00:00.000 CTL " + std::string(380, 'o') + "\xE2\x80\xA6");
  // 398 bytes up to the escape, which does not fit in one byte: cut before it.
  EXPECT_EQ(formatEvent(Ctl(std::string(381, 'o') + "\x01")), "00:00:00.000 CTL " + std::string(381, 'o') + "\xE2\x80\xA6");
  // A line of 399 raw bytes is 402 escaped: cut.
  EXPECT_EQ(formatEvent(Ctl(std::string(381, 'o') + "\n")).size(), 17u + 381 + 3);
  EXPECT_EQ(formatEvent(Ctl(std::string(379, 'o') + "\n")), "00:00:00.000 CTL " + std::string(379, 'o') + "\\x0a");
  // Values: 79 raw bytes are 82 escaped, so the value is cut, before the escape.
  EXPECT_EQ(printedValue(json::string(std::string(78, 'x') + "\x07")), std::string(78, 'x') + "\xE2\x80\xA6");
  EXPECT_EQ(printedValue(json::string(std::string(75, 'x') + "\x07" "yy")), std::string(75, 'x') + "\\x07\xE2\x80\xA6");
  EXPECT_EQ(printedValue(json::string(std::string(76, 'x') + "\x07")), std::string(76, 'x') + "\\x07");
}

TEST(PrintedValue, Forms) {
  const std::string hundred(100, 'x');
  struct Case {
    Case(json::value value, std::string text) : v(std::move(value)), want(std::move(text)) {}
    json::value v;
    std::string want;
  };
  const std::vector<Case> cases = {
      {nullptr, "null"},
      {"plain text", "plain text"},
      {"", ""},
      {100.0, "100"},
      {0.5, "0.5"},
      {1.5e-7, "0.00000015"},
      {-2.5e21, "-2500000000000000000000"},
      {0.1 + 0.2, "0.30000000000000004"},
      {int64_t{-42}, "-42"},
      {UINT64_MAX, "18446744073709551615"},
      {true, "true"},
      {false, "false"},
      {json::value(json::array{1, "a<b&c>", nullptr}), R"([1,"a\u003cb\u0026c\u003e",null])"},
      {json::value(json::object{{"b", 1}, {"a", json::object{{"z", 1}, {"y", 2}}}}), R"({"a":{"y":2,"z":1},"b":1})"},
      {json::string(80, 'x'), std::string(80, 'x')},
      {json::string(hundred), std::string(79, 'x') + "\xE2\x80\xA6"},
      // 78 bytes, then a two-byte character across the cut.
      {json::string(std::string(78, 'x') + "\xC3\xA9" + "yy"), std::string(78, 'x') + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) EXPECT_EQ(printedValue(c.v), c.want) << json::serialize(c.v);
}

TEST(KvLine, SortsKeysBytewise) {
  EXPECT_EQ(kvLine(json::object{{"b", 1}, {"a", "x y"}, {"B", true}, {"\xC3\xA9", 2}}),
            "B=true a=x y b=1 \xC3\xA9=2");
  EXPECT_EQ(kvLine(json::object{}), "");
}

TEST(PrintEvents, ScopeFiltersClasses) {
  const std::vector<Event> events = {
      Req("POST", "/a", 201), Req("GET", "/a", 200), Req("HEAD", "/a", 200), Req("OPTIONS", "/a", 204),
      Fx({{"type", "pub"}}), Fx({{"type", "priv"}, {"owner", "bob"}}), Ctl("reset"),
  };
  EXPECT_EQ(Printed(events, Scope("reads")),
            "00:00:00.000 REQ GET /a -> 200\n"
            "00:00:00.000 REQ HEAD /a -> 200\n"
            "00:00:00.000 REQ OPTIONS /a -> 204\n");
  EXPECT_EQ(Printed(events, Scope("")),
            "00:00:00.000 REQ POST /a -> 201\n"
            "00:00:00.000 FX  priv owner=bob\n"
            "00:00:00.000 CTL reset\n");
  EXPECT_EQ(Printed(events, Scope("public")), "00:00:00.000 FX  pub\n");
  EXPECT_EQ(Printed(events, Scope("off")), "");
}

TEST(PrintEvents, FoldsRepeatedControlOps) {
  const auto frame = [](int n) {
    return Ctl("scenario_frame", json::object{{"n", n}});
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a run, broken by a request",
       {frame(1), frame(2), frame(3), Req("POST", "/a", 200)},
       "00:00:00.000 CTL scenario_frame n=1\n"
       "00:00:00.000 CTL scenario_frame n=3 \xC3\x97" "2\n"
       "00:00:00.000 REQ POST /a -> 200\n"},
      {"an ignored event does not break a run; the end flushes it",
       {frame(1), Req("GET", "/a", 200), frame(2)},
       "00:00:00.000 CTL scenario_frame n=1\n"
       "00:00:00.000 CTL scenario_frame n=2 \xC3\x97" "1\n"},
      {"different ops",
       {Ctl("reset"), Ctl("scenario")},
       "00:00:00.000 CTL reset\n"
       "00:00:00.000 CTL scenario\n"},
      {"a printed request starts a new run",
       {Ctl("reset"), Req("POST", "/a", 200), Ctl("reset"), Ctl("reset")},
       "00:00:00.000 CTL reset\n"
       "00:00:00.000 REQ POST /a -> 200\n"
       "00:00:00.000 CTL reset\n"
       "00:00:00.000 CTL reset \xC3\x97" "1\n"},
      {"an empty op is not a repeat of a request",
       {Req("POST", "/a", 200), Ctl("")},
       "00:00:00.000 REQ POST /a -> 200\n"
       "00:00:00.000 CTL \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Printed(c.events, Scope("")), c.want) << c.name;
}

TEST(EventPrinter, PrintsWhatTheLogReceivesAfterItStarts) {
  ActivityLog log(1000);
  log.Append("control", kClock0, {{"op", "reset"}, {"detail", nullptr}});  // before the printer: never shown
  std::ostringstream out;
  auto stop = startEventPrinter(log, out, PrintScope::Default());
  log.Append("control", kClock0, {{"op", "scenario"}, {"detail", json::object{{"name", "w"}}}});
  log.Append("request", "2026-01-01T00:00:00.004Z", {{"method", "GET"}, {"path", "/a"}, {"status", 200}});
  log.Append("request", "2026-01-01T00:00:00.005Z", {{"method", "PUT"}, {"path", "/a"}, {"status", 200}});
  stop();
  stop();
  EXPECT_EQ(out.str(),
            "00:00:00.000 CTL scenario name=w\n"
            "00:00:00.005 REQ PUT /a -> 200\n");
}

TEST(EventPrinter, EmptyScopeStartsNothing) {
  ActivityLog log(10);
  std::ostringstream out;
  auto stop = startEventPrinter(log, out, PrintScope());
  log.Append("control", kClock0, {{"op", "reset"}});
  stop();
  EXPECT_EQ(out.str(), "");
}

// A served request reaches the console through the server's activity log.
TEST(EventPrinter, ShowsServedRequests) {
  auto server = testing::MakeServer(TwinSpec{});
  std::ostringstream out;
  auto stop = startEventPrinter(server->activity(), out, PrintScope::Default());
  testing::Serve(*server, "GET", "/letters");
  testing::Serve(*server, "POST", "/letters");
  stop();
  EXPECT_TRUE(std::regex_match(out.str(), std::regex(R"(00:00:00\.000 REQ POST /letters -> 404 \(\d+ms\)\n)")))
      << out.str();
}

// A request made to forge console lines prints as one escaped line, and so
// do the extra members of a control body.
TEST(EventPrinter, ForgedLinesPrintAsOneEscapedLineEach) {
  auto server = testing::MakeServer(TwinSpec{});
  std::ostringstream out;
  auto stop = startEventPrinter(server->activity(), out, PrintScope::Default());
  testing::Serve(*server, "POST",
                 "/%1B]52;c;ZWNobyBwd25lZA==%07%1B[2K%0D00:00:00.001%20REQ%20POST%20/addresses%20-%3E%20200%20(1ms)");
  testing::Serve(*server, "POST", "/_tamsel/seed-rng", R"({"seed": 7, "x": "\u001b[2J\n00:00:00.003 CTL reset"})");
  stop();
  const std::string printed = out.str();
  ASSERT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2) << printed;
  EXPECT_TRUE(std::regex_match(
      printed.substr(0, printed.find('\n')),
      std::regex(R"(00:00:00\.000 REQ POST /\\x1b\]52;c;ZWNobyBwd25lZA==\\x07\\x1b\[2K\\x0d00:00:00\.001 REQ POST )"
                 R"(/addresses -> 200 \(1ms\) -> 404 \(\d+ms\))")))
      << printed;
  const std::string second = printed.substr(printed.find('\n') + 1);
  EXPECT_EQ(second.substr(second.find(" CTL ")), " CTL seed_rng seed=7 x=\\x1b[2J\\x0a00:00:00.003 CTL reset\n");
}

}  // namespace
}  // namespace tamsel
