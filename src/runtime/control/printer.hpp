// The console event printer: one short line per activity event on standard
// output, filtered by a print scope of event classes, with runs of repeated
// control operations folded into one counted line. It runs on its own thread
// fed by an activity-log subscription, so a slow console loses lines rather
// than slowing requests.
#pragma once

#include <array>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "runtime/base/result.hpp"
#include "runtime/json/json.hpp"
#include "runtime/world/activity_log.hpp"

namespace tamsel {

// A set of event classes: "private", "public", "writes", "reads", "control".
class PrintScope {
 public:
  // The classes in their canonical order.
  static const std::array<std::string_view, 5>& Classes();
  // private, writes and control.
  static PrintScope Default();
  static PrintScope All();

  // Adds a class; false (and no change) when `cls` is not a class name.
  bool Add(std::string_view cls);
  bool Has(std::string_view cls) const;
  bool Empty() const;
  // "off" when empty, else the classes held in canonical order joined by ","
  // ("private,writes,control").
  std::string String() const;

  bool operator==(const PrintScope&) const = default;

 private:
  std::array<bool, 5> on_{};
};

// The scope text of --events or TAMSEL_EVENTS: empty or "on" gives the
// default scope, "all" every class, "off" none; otherwise a comma-separated
// list of class names. An unknown or empty name is an error naming it.
Result<PrintScope> ParsePrintScope(std::string_view text);

// The class of an event: effects are "private" when they have an owner, else
// "public"; requests are "reads" for exactly GET, HEAD and OPTIONS, else
// "writes"; everything else is "control".
std::string_view eventClass(const Event& ev);

// One console line, without its line feed, cut to 400 bytes.
std::string formatEvent(const Event& ev);
// The time of day of an RFC 3339 instant in the offset it was written with
// ("13:04:05.120", milliseconds truncated); any other text unchanged.
std::string printedClock(std::string_view at);
// key=value pairs, keys in ascending byte order, joined by one space.
std::string kvLine(const json::object& m);
// A value as the console shows it, cut to 80 bytes.
std::string printedValue(const json::value& v);

// The printer's loop: prints the events taken from the queue until it ends,
// flushing after every line. Write errors are ignored.
void PrintEvents(SubscriberQueue& queue, std::ostream& out, const PrintScope& scope);

// Subscribes to the log and runs PrintEvents on a thread of its own. Returns
// the stop operation: it ends the subscription and waits for the printer to
// write what it was still given. An empty scope starts nothing. When the stop
// operation is dropped uncalled, the printer runs until the process ends;
// `out` must live as long.
std::function<void()> startEventPrinter(ActivityLog& log, std::ostream& out, const PrintScope& scope);

}  // namespace tamsel
