/*
 * Points a step's context at a world the caller already holds, and turns a control operation into
 * an activity log entry. The context borrows the store, registers, egress log and step state, so
 * they must outlive it.
 */
#include "runtime/world/world.hpp"

#include "runtime/base/timefmt.hpp"
#include "runtime/twin_settings.hpp"
#include "runtime/world/activity_log.hpp"

namespace tamsel {

Ctx StepContext(World& w, const TwinSettings& settings, EgressLog& egress, StepState& state) {
  Ctx c;
  c.Store = &w.store;
  c.Regs = &w.regs;
  c.Egress = &egress;
  c.bodyPolicy = settings.bodyPolicy;
  c.bodyAccepted = settings.bodyAccepted;
  c.bodyCTSelects = settings.bodyCTSelects;
  c.actorKeyHeader = settings.actorKeyHeader;
  c.identityFamily = settings.identityFamily;
  c.identityField = settings.identityField;
  c.auth = settings.auth;
  c.step = &state;
  return c;
}

void RecordControl(World& w, ActivityLog& activity, std::string_view op, json::value detail, bool aside) {
  json::object data;
  data["op"] = op;
  data["detail"] = std::move(detail);
  // Both branches write the same kind, stamp and data; the flag picks only the log call.
  if (aside) {
    activity.AppendAside("control", FormatRFC3339Nano(w.regs.Now()), std::move(data));
  } else {
    activity.Append("control", FormatRFC3339Nano(w.regs.Now()), std::move(data));
  }
}

}  // namespace tamsel
