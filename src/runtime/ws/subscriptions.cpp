/*
 * Runs the subscriptions of one connection: handleCommand changes the subscription table and
 * answers, and poll carries new egress log entries to the subscriptions they match. snapMu_ is
 * held from the taking of a sequence number until its text is sent, so a subscription's numbers
 * leave in order, while mu_ covers only short accesses to the table. The locks nest as snapMu_,
 * then the world step, then mu_. A snapshot and the log head are read in one world step, and that
 * head becomes the mark up to which live entries are skipped.
 */
#include "runtime/ws/subscriptions.hpp"

#include <utility>

#include "runtime/json/json_writer.hpp"

namespace tamsel {

namespace {

// How many events a poll copies from the log at a time, before it routes
// them and sees whether the connection's share is spent.
constexpr size_t kTakeAtOnce = 64;

// The most keys (tickers, and the keys of keyed channels) one command may
// name: each may cost the snapshot step, under the world lock, some work.
constexpr size_t kMaxCommandKeys = 1000;

json::array TextArray(const WsNameSet& set) {
  json::array out;
  for (const auto& s : set) out.emplace_back(s);
  return out;
}

json::array TextArray(const std::vector<std::string>& list) {
  json::array out;
  for (const auto& s : list) out.emplace_back(s);
  return out;
}

// Keeps absent apart from empty: no set gives nullopt, while a set emptied by delete_markets gives
// an empty list. Coming from a set, the list is sorted and has no duplicates.
std::optional<std::vector<std::string>> TickerList(const std::optional<WsNameSet>& tickers) {
  if (!tickers) return std::nullopt;
  return std::vector<std::string>(tickers->begin(), tickers->end());
}

// An event's message: the member "msg" of its payload when that is an
// object.
const json::object* MessageOf(const EgressEvent& ev) {
  if (!ev.Payload) return nullptr;
  const json::value* m = ev.Payload->if_contains("msg");
  return m && m->is_object() ? &m->get_object() : nullptr;
}

json::object Envelope(const std::string& type, int64_t sid, std::optional<int64_t> seq, const json::object* msg) {
  json::object env;
  env["type"] = type;
  env["sid"] = sid;
  if (seq) env["seq"] = *seq;
  if (msg) env["msg"] = *msg;
  return env;
}

}  // namespace

WsSubscriptions::WsSubscriptions(std::shared_ptr<const WSGatewayConfig> cfg, WsWorldPort world, std::string actor,
                                 Sender send)
    : cfg_(std::move(cfg)), world_(std::move(world)), actor_(std::move(actor)), send_(std::move(send)) {
  MutexLock snap(snapMu_);
  const auto [follower, head] = world_.egress.AddFollower();
  follower_ = follower;
  // Asks for no entries, only for the log's current count of clears. Starting from that count and
  // the present generation keeps the first poll from taking an earlier reset for a new one.
  fan_ = FanCursor{head, world_.egress.Follow(follower_, head, 0).clears};
  reseedGen_ = world_.reseedGen ? world_.reseedGen() : 0;
}

// Nothing else runs on the subscriptions by now: no lock is taken, so the
// last owner may let go of them under any lock of its own.
WsSubscriptions::~WsSubscriptions() { world_.egress.RemoveFollower(follower_); }

size_t WsSubscriptions::count() const {
  MutexLock lock(mu_);
  return subs_.size();
}

// ---- Commands ----

size_t WsSubscriptions::namedKeys(const WsCommand& c) const {
  size_t n = 0;
  if (const std::optional<WsNameSet> tickers = c.tickers()) n += tickers->size();
  // A set, so that a parameter shared by two keyed channels is counted once. Keys are counted
  // without duplicates as well: a list of "a", "a", "b" adds 2. Every configured parameter counts,
  // whichever channel the command is about.
  WsNameSet params;
  for (const auto& [channel, k] : cfg_->KeyedChannels) params.insert(k.Param);
  for (const std::string& param : params) {
    const std::vector<std::string> keys = c.keysOf(param);
    n += WsNameSet(keys.begin(), keys.end()).size();
  }
  return n;
}

void WsSubscriptions::handleCommand(std::string_view payload) {
  Result<WsCommand> c = ParseWsCommand(payload);
  if (!c.ok()) {
    // Nothing was decoded, so there is no command id to answer with and 0 stands in its place.
    writeError(0, 1, "Unable to process message");
    return;
  }
  // Checked before the command is looked at, so it holds for all of them and comes before any
  // world step: 1000 keys pass, 1001 are refused.
  if (namedKeys(*c) > kMaxCommandKeys) {
    writeError(c->id, 18, "Too many keys");
    return;
  }
  if (c->cmd == "subscribe") {
    cmdSubscribe(*c);
  } else if (c->cmd == "unsubscribe") {
    cmdUnsubscribe(*c);
  } else if (c->cmd == "list_subscriptions") {
    cmdListSubscriptions(*c);
  } else if (c->cmd == "update_subscription") {
    cmdUpdateSubscription(*c);
  } else {
    writeError(c->id, 5, "Unknown command");
  }
}

// Handles each channel on its own: an error is answered and the loop goes on, so one command can
// bring several replies. If a valid channel is named twice, the first gets "subscribed" and the
// second "Already subscribed".
void WsSubscriptions::cmdSubscribe(const WsCommand& c) {
  if (c.channels.empty()) {
    writeError(c.id, 3, "Channels required");
    return;
  }
  const std::optional<WsNameSet> cmdTickers = c.tickers();
  for (const std::string& channel : c.channels) {
    if (!cfg_->Channels.contains(channel)) {
      writeError(c.id, 8, "Unknown channel name");
      continue;
    }
    auto keyedIt = cfg_->KeyedChannels.find(channel);
    const WSKeyedChannel* keyed = keyedIt == cfg_->KeyedChannels.end() ? nullptr : &keyedIt->second;
    std::optional<WsNameSet> tickers;
    // Keyed and unfiltered channels drop the command's tickers. Their subscriptions keep the set
    // absent, which envelopesLocked reads as no ticker filter.
    if (!keyed && !cfg_->UnfilteredChannels.contains(channel)) tickers = cmdTickers;
    if (cfg_->MarketRequired.contains(channel) && !tickers) {
      writeError(c.id, 14, "Market Ticker required");
      continue;
    }
    std::optional<WsNameSet> keys;
    if (keyed) {
      std::vector<std::string> list = c.keysOf(keyed->Param);
      // Set for a keyed channel even when the command names no keys. Such a subscription exists
      // but matches no event until update_subscription adds a key.
      keys.emplace(list.begin(), list.end());
    }
    bool taken = false;
    {
      // mu_ is let go before addSub, which may enter a world step and takes mu_ again inside it.
      // The check and the insertion are thus separate, and commands must arrive one at a time, as
      // they do from the connection's strand.
      MutexLock lock(mu_);
      for (const auto& [sid, sub] : subs_) taken = taken || sub.channel == channel;
    }
    if (taken) {
      writeError(c.id, 6, "Already subscribed");
      continue;
    }
    // Held until the snapshot is sent, so a poll cannot put a live event of the new subscription
    // ahead of its "subscribed" reply or its snapshot.
    MutexLock snap(snapMu_);
    Added added = addSub(channel, tickers, keys);
    if (added.unknownTicker) {
      writeMarketError(c.id, *added.unknownTicker);
      continue;
    }
    sendJSON(json::object{{"id", c.id}, {"type", "subscribed"}, {"msg", json::object{{"channel", channel}, {"sid", added.sid}}}});
    sendAll(added.snapshot);
  }
}

WsSubscriptions::Added WsSubscriptions::addSub(const std::string& channel, const std::optional<WsNameSet>& tickers,
                                               const std::optional<WsNameSet>& keys) {
  Added out;
  const std::optional<std::vector<std::string>> list = TickerList(tickers);
  // The world is entered only when there is a snapshot to take or a market to check. Otherwise the
  // mark of 0 leaves the starting point to the poll's cursor alone.
  if (cfg_->SnapshotFor || (cfg_->KnownMarket && list)) {
    world_.runStep("ws-snapshot", [&](Ctx& ctx) {
      out.unknownTicker = unknownMarket(ctx, list);
      // Leaves before registerSub, so a refused command creates no subscription and uses up no id.
      if (out.unknownTicker) return;
      std::vector<EgressEvent> events;
      if (cfg_->SnapshotFor) events = cfg_->SnapshotFor(ctx, channel, list);
      // Under the world lock: the snapshot and the head describe the same
      // instant, and what is logged later is delivered live.
      registerSub(channel, tickers, keys, world_.egress.Head(), events, out);
    });
    return out;
  }
  registerSub(channel, tickers, keys, 0, {}, out);
  return out;
}

void WsSubscriptions::registerSub(const std::string& channel, const std::optional<WsNameSet>& tickers,
                                  const std::optional<WsNameSet>& keys, int64_t head,
                                  const std::vector<EgressEvent>& events, Added& out) {
  MutexLock lock(mu_);
  // Ids only grow: once sid 2 is unsubscribed, the next subscription gets 3, and a late command
  // for 2 cannot reach it.
  out.sid = ++nextSid_;
  Sub& sub = subs_[out.sid];
  sub.channel = channel;
  sub.tickers = tickers;
  sub.keys = keys;
  sub.after = head;
  snapEnvelopesLocked(out.sid, sub, events, out.snapshot);
}

std::optional<std::string> WsSubscriptions::unknownMarket(Ctx& ctx,
                                                          const std::optional<std::vector<std::string>>& tickers) const {
  if (!cfg_->KnownMarket || !tickers) return std::nullopt;
  // Stops at the first unknown ticker in sorted order, so the error names one even when several
  // are unknown.
  for (const auto& t : *tickers) {
    if (!cfg_->KnownMarket(ctx, t)) return t;
  }
  return std::nullopt;
}

void WsSubscriptions::cmdUnsubscribe(const WsCommand& c) {
  if (c.sids.empty()) {
    writeError(c.id, 4, "Subscription IDs required");
    return;
  }
  // Each id gets its own answer. With sids 3 and 3, the first ends the subscription and the second
  // is answered as unknown.
  for (int64_t sid : c.sids) {
    MutexLock snap(snapMu_);
    std::optional<json::object> reply;
    {
      MutexLock lock(mu_);
      auto it = subs_.find(sid);
      if (it != subs_.end()) {
        // The closing number has to be taken before the erase, which destroys the counter along
        // with the subscription.
        reply = json::object{{"id", c.id}, {"sid", sid}, {"seq", it->second.next()}, {"type", "unsubscribed"}};
        subs_.erase(it);
      }
    }
    if (reply) {
      sendJSON(*reply);
    } else {
      writeError(c.id, 7, "Unknown subscription ID");
    }
  }
}

void WsSubscriptions::cmdListSubscriptions(const WsCommand& c) {
  json::array list;
  {
    // snapMu_ is not needed here: the reply carries no sequence number, so its place among the
    // events does not matter.
    MutexLock lock(mu_);
    for (const auto& [sid, sub] : subs_) list.emplace_back(json::object{{"channel", sub.channel}, {"sid", sid}});
  }
  sendJSON(json::object{{"id", c.id}, {"type", "ok"}, {"msg", std::move(list)}});
}

void WsSubscriptions::cmdUpdateSubscription(const WsCommand& c) {
  std::optional<int64_t> sid;
  // "sid" and "sids" exclude each other even when they agree: sid 5 with sids holding just 5 is
  // refused, as is a "sids" of two entries.
  if (c.sid && c.sids.empty()) {
    sid = c.sid;
  } else if (!c.sid && c.sids.size() == 1) {
    sid = c.sids[0];
  }
  if (!sid) {
    writeError(c.id, 12, "Exactly one subscription ID is required");
    return;
  }
  std::optional<std::string> channel;
  {
    MutexLock lock(mu_);
    // The channel is copied because mu_ is released right after. The subscription itself is looked
    // up again by id when the change is applied.
    if (auto it = subs_.find(*sid); it != subs_.end()) channel = it->second.channel;
  }
  if (!channel) {
    writeError(c.id, 7, "Unknown subscription ID");
    return;
  }
  if (auto k = cfg_->KeyedChannels.find(*channel); k != cfg_->KeyedChannels.end()) {
    updateKeys(c, *sid, *channel, k->second);
    return;
  }

  const std::string& action = c.action;
  const bool add = action == "add_markets";
  const bool del = action == "delete_markets";
  if (!add && !del && action != "get_snapshot") {
    writeError(c.id, 13, "Unsupported action");
    return;
  }
  const std::optional<WsNameSet> cmdTickers = c.tickers();
  if (add || del) {
    if (cfg_->UnfilteredChannels.contains(*channel)) {
      writeError(c.id, 13, "Unsupported action");
      return;
    }
    if (!cmdTickers) {
      writeError(c.id, 14, "Market Ticker required");
      return;
    }
  }

  MutexLock snap(snapMu_);
  json::object reply;
  std::vector<json::object> snapshot;
  bool applied = false;
  std::optional<std::string> unknown;
  // Removing tickers needs neither a market check nor a snapshot, so it does not enter the world.
  // Passing no events also leaves the delivery marks as they are, and the head of 0 goes unused.
  if (del || (!cfg_->SnapshotFor && !cfg_->KnownMarket)) {
    MutexLock lock(mu_);
    applied = applyTickersLocked(c.id, *sid, action, cmdTickers, {}, 0, reply, snapshot);
  } else {
    const std::optional<std::vector<std::string>> cmdList = TickerList(cmdTickers);
    world_.runStep("ws-snapshot", [&](Ctx& ctx) {
      unknown = unknownMarket(ctx, cmdList);
      if (unknown) return;
      std::optional<std::vector<std::string>> list = cmdList;
      // A get_snapshot without tickers falls back on the subscription's own. mu_ is held only for
      // this copy and is free again while the model builds the snapshot.
      if (!list && action == "get_snapshot") {
        MutexLock lock(mu_);
        if (auto it = subs_.find(*sid); it != subs_.end() && it->second.tickers && !it->second.tickers->empty()) {
          list = TickerList(it->second.tickers);
        }
      }
      std::vector<EgressEvent> events;
      if (cfg_->SnapshotFor) events = cfg_->SnapshotFor(ctx, *channel, list);
      const int64_t head = world_.egress.Head();
      MutexLock lock(mu_);
      applied = applyTickersLocked(c.id, *sid, action, cmdTickers, events, head, reply, snapshot);
    });
  }
  if (unknown) {
    writeMarketError(c.id, *unknown);
    return;
  }
  if (!applied) {
    writeError(c.id, 7, "Unknown subscription ID");
    return;
  }
  sendJSON(reply);
  sendAll(snapshot);
}

bool WsSubscriptions::applyTickersLocked(int64_t id, int64_t sid, const std::string& action,
                                         const std::optional<WsNameSet>& cmdTickers,
                                         const std::vector<EgressEvent>& events, int64_t head, json::object& reply,
                                         std::vector<json::object>& snapshot) {
  auto it = subs_.find(sid);
  if (it == subs_.end()) return false;
  Sub& sub = it->second;
  // Marks only the tickers the snapshot covers. Say a subscription to A has after = 10 and adds B
  // with head 25: entries 11 to 25 for B are skipped, being in the snapshot, while those for A
  // still go out. Using sub.after instead would lose them.
  auto markTickers = [&] {
    if (!sub.tickerAfter) sub.tickerAfter.emplace();
    for (const auto& t : *cmdTickers) (*sub.tickerAfter)[t] = head;
  };
  if (action == "add_markets") {
    // Without a set the subscription received every ticker; from here on it is narrowed to the
    // ones named.
    if (!sub.tickers) sub.tickers.emplace();
    sub.tickers->insert(cmdTickers->begin(), cmdTickers->end());
    if (!events.empty()) markTickers();
  } else if (action == "delete_markets") {
    // Deleting the last ticker leaves an empty set, not an absent one: events with a ticker then
    // match nothing, instead of everything.
    if (sub.tickers) {
      for (const auto& t : *cmdTickers) sub.tickers->erase(t);
    }
  } else if (!events.empty()) {  // get_snapshot
    if (cmdTickers) {
      markTickers();
    } else {
      // This snapshot is for the subscription as a whole, so one mark replaces the per-ticker
      // ones, which came from earlier heads.
      sub.after = head;
      sub.tickerAfter.reset();
    }
  }
  reply = json::object{{"id", id},
                       {"sid", sid},
                       {"seq", sub.next()},
                       {"type", "ok"},
                       {"msg", json::object{{"market_tickers", sub.tickers ? TextArray(*sub.tickers) : json::array{}}}}};
  snapEnvelopesLocked(sid, sub, events, snapshot);
  return true;
}

// Changes or lists the keys of a keyed channel's subscription. Unlike the ticker path it takes no
// snapshot and sets no marks: an added key only affects entries the poll has yet to route.
void WsSubscriptions::updateKeys(const WsCommand& c, int64_t sid, const std::string& channel, const WSKeyedChannel& k) {
  const std::string& action = c.action;
  // Add, Remove or List may be left empty in the configuration, and an empty action would then
  // match it.
  if (action.empty()) {
    writeError(c.id, 13, "Unsupported action");
    return;
  }
  const std::vector<std::string> keys = c.keysOf(k.Param);
  // The three are made exclusive, so if the configuration gives two actions the same text, the
  // earlier test wins.
  const bool add = action == k.Add;
  const bool remove = !add && action == k.Remove;
  const bool list = !add && !remove && action == k.List;
  if ((add || remove) && keys.empty()) {
    writeError(c.id, k.MissingCode, k.MissingMsg);
    return;
  }
  if (!add && !remove && !list) {
    writeError(c.id, 13, "Unsupported action");
    return;
  }

  MutexLock snap(snapMu_);
  std::vector<std::string> streamed;
  // List answers with the keys found in the channel's logged events, not with those the
  // subscription holds. The walk over the log is done before mu_ is taken.
  if (list) streamed = streamedKeys(channel, k);
  std::optional<json::object> reply;
  {
    MutexLock lock(mu_);
    auto it = subs_.find(sid);
    if (it != subs_.end()) {
      Sub& sub = it->second;
      if (!sub.keys) sub.keys.emplace();
      if (add) sub.keys->insert(keys.begin(), keys.end());
      if (remove) {
        for (const auto& key : keys) sub.keys->erase(key);
      }
      const int64_t seq = sub.next();
      if (list) {
        reply = json::object{{"id", c.id}, {"sid", sid}, {"seq", seq}, {"type", k.ListType},
                             {"msg", json::object{{k.Param, TextArray(streamed)}}}};
      } else {
        reply = json::object{{"id", c.id}, {"sid", sid}, {"seq", seq}, {"type", "ok"},
                             {"msg", json::object{{k.Param, TextArray(*sub.keys)}}}};
      }
    }
  }
  if (!reply) {
    writeError(c.id, 7, "Unknown subscription ID");
    return;
  }
  sendJSON(*reply);
}

std::vector<std::string> WsSubscriptions::streamedKeys(const std::string& channel, const WSKeyedChannel& k) const {
  WsNameSet seen;
  if (!cfg_->ChannelFor) return {};
  // Looks only at what the log returns now, so a key whose events are no longer there is not
  // listed.
  for (const EgressEvent& ev : world_.egress.Events()) {
    if (cfg_->ChannelFor(ev.Type) != channel) continue;
    const json::object* msg = MessageOf(ev);
    if (!msg) continue;
    const json::value* key = msg->if_contains(k.MsgKey);
    if (key && key->is_string() && !key->get_string().empty()) seen.emplace(key->get_string());
  }
  return {seen.begin(), seen.end()};
}

// ---- Fan-out ----

// The texts one poll sends, and their bytes.
struct WsSubscriptions::Outbox {
  size_t budget = 0;
  size_t bytes = 0;
  std::vector<std::string> texts;

  // Asked before an entry is routed, not after it is encoded, so the last entry may overshoot:
  // with a budget of 100 and 90 bytes held, an entry of 40 is still taken and gives 130.
  bool full() const { return bytes >= budget; }
  void add(const json::object& value) {
    std::string text;
    // A value the writer cannot encode (a NaN a model put in) is not sent.
    if (!AppendJSON(text, value).ok()) return;
    bytes += text.size();
    texts.push_back(std::move(text));
  }
  void addAll(const std::vector<json::object>& values) {
    for (const auto& v : values) add(v);
  }
};

void WsSubscriptions::poll(size_t budget) {
  MutexLock snap(snapMu_);
  Outbox out;
  out.budget = budget;
  // Works on a copy of the cursor. Its count of clears is moved on only by resnapshot, so a reset
  // that cannot be served in this poll is still seen as new by the next.
  FanCursor fc = fan_;
  const LogState now = takeLive(fc, out);
  // The generation moves on every reset and on every seed the model does not
  // hear of; a clear of the log also means the world was reset.
  const uint64_t gen = world_.reseedGen ? world_.reseedGen() : 0;
  // Fresh snapshots describe the world as it is now: they go out once every
  // event logged before the last clear has.
  if ((now.clears != fc.clears || gen != reseedGen_) && fc.place >= now.clearedAt) {
    // gen was read before the snapshots' world step. A reseed landing in between differs from it
    // at the next poll and brings another round of snapshots instead of being missed.
    if (resnapshot(fc, now, out)) reseedGen_ = gen;
  }
  fan_ = fc;
  // Still under snapMu_: the texts already carry their numbers, and a command's reply with a later
  // number must not overtake them.
  for (std::string& text : out.texts) send_(std::move(text));
}

// Moves the cursor through the log in batches until the log or the budget runs out, and returns
// the log state seen with the last batch. With 150 entries waiting and room for all, it takes 64,
// 64 and 22.
WsSubscriptions::LogState WsSubscriptions::takeLive(FanCursor& fc, Outbox& out) {
  for (;;) {
    const EgressStretch got = world_.egress.Follow(follower_, fc.place, kTakeAtOnce);
    const LogState now{got.head, got.clearedAt, got.clears};
    if (got.lostTo > fc.place) {
      reportLost(got.lostTo, out);
      fc.place = got.lostTo;
    }
    std::vector<json::object> envelopes;
    for (const EgressEntry& entry : got.entries) {
      // Leaves the cursor before this entry, so the next poll begins with it and nothing is
      // skipped or sent twice.
      if (out.full()) return now;
      if (auto r = route(entry)) {
        {
          MutexLock lock(mu_);
          envelopesLocked(*r, envelopes);
        }
        out.addAll(envelopes);
        envelopes.clear();
      }
      // Entries that route to nobody move the cursor as well; otherwise they would be read again
      // at every poll.
      fc.place = entry.place;
    }
    if (got.entries.size() < kTakeAtOnce || out.full()) return now;
  }
}

void WsSubscriptions::reportLost(int64_t lostTo, Outbox& out) {
  std::vector<json::object> errors;
  {
    MutexLock lock(mu_);
    // The lost entries can no longer be routed, so every subscription not covered is told,
    // whatever its channel. With lostTo = 25, one marked at 30 hears nothing and one marked at 10
    // gets the error.
    for (const auto& [sid, sub] : subs_) {
      // A subscription whose snapshot covers every lost event missed none.
      if (sub.after >= lostTo) continue;
      errors.push_back(json::object{
          {"id", 0}, {"type", "error"}, {"msg", json::object{{"code", 17}, {"msg", "Events lost"}, {"sid", sid}}}});
    }
  }
  out.addAll(errors);
}

// Sends every subscription the state after a reset or reseed. Returns false when live entries from
// before a clear are still waiting; the caller then keeps the old generation and tries again at
// its next poll.
bool WsSubscriptions::resnapshot(FanCursor& fc, const LogState& now, Outbox& out) {
  struct Listed {
    int64_t sid;
    std::string channel;
    std::optional<std::vector<std::string>> tickers;
  };
  std::vector<Listed> listed;
  if (cfg_->SnapshotFor) {
    MutexLock lock(mu_);
    // Copied out so that mu_ is not held while the model builds the snapshots.
    for (const auto& [sid, sub] : subs_) listed.push_back(Listed{sid, sub.channel, TickerList(sub.tickers)});
  }
  if (listed.empty()) {
    // With nothing to snapshot the reset is simply taken as handled; otherwise each later poll
    // would find it again.
    fc.clears = now.clears;
    return true;
  }
  FanCursor local = fc;
  bool done = false;
  world_.runStep("ws-snapshot", [&](Ctx& ctx) {
    // What was logged before the snapshot goes out live first, so nothing
    // is lost between the poll and the step.
    const LogState held = takeLive(local, out);
    // Another reset came in between and its log's events do not all fit:
    // the next poll sends them, then the snapshots.
    if (local.place < held.clearedAt) return;
    // Under the world lock nothing is logged meanwhile: the head is the
    // instant the snapshots describe, and the events up to it that did not
    // fit are covered by them.
    for (const Listed& l : listed) {
      std::vector<EgressEvent> events = cfg_->SnapshotFor(ctx, l.channel, l.tickers);
      // Without snapshot events the old mark stays, so this subscription still gets the entries
      // that did not fit, from a later poll.
      if (events.empty()) continue;
      std::vector<json::object> envelopes;
      {
        MutexLock lock(mu_);
        auto it = subs_.find(l.sid);
        if (it == subs_.end()) continue;
        Sub& sub = it->second;
        sub.after = held.head;
        sub.tickerAfter.reset();
        snapEnvelopesLocked(l.sid, sub, events, envelopes);
      }
      out.addAll(envelopes);
    }
    // Uses the count seen inside the step, which includes any clear that came after the poll first
    // read the log.
    local.clears = held.clears;
    done = true;
  });
  fc = local;
  return done;
}

// Works out once per entry what does not depend on a subscription: channel, ticker, key and the
// message as this actor may see it. It calls the model's functions, so it runs without mu_.
std::optional<WsSubscriptions::Routed> WsSubscriptions::route(const EgressEntry& entry) const {
  const EgressEvent& ev = entry.ev;
  if (!cfg_->ChannelFor || !ev.Payload) return std::nullopt;
  Routed r;
  // Points into the batch held by takeLive, so a Routed must not outlive it.
  r.ev = &ev;
  r.place = entry.place;
  r.channel = cfg_->ChannelFor(ev.Type);
  if (r.channel.empty()) return std::nullopt;
  if (cfg_->DropEvent && cfg_->DropEvent(ev, actor_)) return std::nullopt;
  const json::object* msg = MessageOf(ev);
  if (msg) {
    for (const auto& name : cfg_->TickerKeys) {
      const json::value* v = msg->if_contains(name);
      // The first member that is text decides, even when empty. If the first key holds "" and the
      // second "X", the event has no ticker and "X" is not tried.
      if (v && v->is_string()) {
        if (!v->get_string().empty()) r.ticker.emplace(v->get_string());
        break;
      }
    }
  }
  if (auto k = cfg_->KeyedChannels.find(r.channel); k != cfg_->KeyedChannels.end()) {
    r.keyed = &k->second;
    if (msg) {
      const json::value* v = msg->if_contains(k->second.MsgKey);
      if (v && v->is_string()) r.key.emplace(v->get_string());
    }
  }
  if (msg) {
    // A copy, so removing the caller's fields leaves the logged event whole for other connections.
    // Events without an owner keep those fields.
    r.msg = *msg;
    if (!ev.Owner.empty() && ev.Owner != actor_) {
      for (const auto& field : cfg_->CallerFields) r.msg->erase(field);
    }
  }
  return r;
}

void WsSubscriptions::envelopesLocked(const Routed& r, std::vector<json::object>& out) {
  const EgressEvent& ev = *r.ev;
  const bool numbered = !cfg_->UnnumberedChannels.contains(r.channel);
  for (auto& [sid, sub] : subs_) {
    if (sub.channel != r.channel) continue;
    // An event without a ticker passes this filter and reaches every subscription of the channel
    // that the later tests allow.
    if (sub.tickers && r.ticker && !sub.tickers->contains(*r.ticker)) continue;
    if (r.keyed) {
      const bool all = !r.keyed->AllKey.empty() && sub.keys && sub.keys->contains(r.keyed->AllKey);
      // An event without a key reaches only the subscriptions that hold AllKey.
      if (!all && !(r.key && sub.keys && sub.keys->contains(*r.key))) continue;
    }
    if (r.place <= sub.after) continue;
    if (r.ticker && sub.tickerAfter) {
      auto mark = sub.tickerAfter->find(*r.ticker);
      if (mark != sub.tickerAfter->end() && mark->second >= r.place) continue;
    }
    // Taken on unnumbered channels too, where the envelope leaves it out, so the seq of a later
    // reply counts these events as well.
    const int64_t seq = sub.next();
    out.push_back(Envelope(ev.Type, sid, numbered ? std::optional<int64_t>(seq) : std::nullopt,
                           r.msg ? &*r.msg : nullptr));
  }
}

void WsSubscriptions::snapEnvelopesLocked(int64_t sid, Sub& sub, const std::vector<EgressEvent>& events,
                                          std::vector<json::object>& out) {
  const bool numbered = !cfg_->UnnumberedChannels.contains(sub.channel);
  // Events are sent as the model gave them: the ticker and key filters, DropEvent and CallerFields
  // are applied to live entries only, so SnapshotFor has to return just what belongs to the
  // request.
  for (const EgressEvent& ev : events) {
    const int64_t seq = sub.next();
    out.push_back(Envelope(ev.Type, sid, numbered ? std::optional<int64_t>(seq) : std::nullopt, MessageOf(ev)));
  }
}

// ---- Replies ----

void WsSubscriptions::sendJSON(const json::object& value) {
  std::string text;
  // A value the writer cannot encode (a NaN a model put in) is not sent.
  if (!AppendJSON(text, value).ok()) return;
  send_(std::move(text));
}

void WsSubscriptions::sendAll(const std::vector<json::object>& values) {
  for (const auto& v : values) sendJSON(v);
}

void WsSubscriptions::writeError(int64_t id, int64_t code, std::string_view text) {
  // Errors carry no seq and leave the subscriptions' counters untouched, so they can be sent
  // without snapMu_.
  sendJSON(json::object{{"id", id}, {"type", "error"}, {"msg", json::object{{"code", code}, {"msg", text}}}});
}

void WsSubscriptions::writeMarketError(int64_t id, const std::string& ticker) {
  sendJSON(json::object{{"id", id},
                        {"type", "error"},
                        {"msg", json::object{{"code", 16}, {"msg", "Market not found"}, {"market_ticker", ticker}}}});
}

}  // namespace tamsel
