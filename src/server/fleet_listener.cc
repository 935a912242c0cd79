/*
 * Runs the listener thread's loop: open a change feed, load the whole cache, then apply each
 * change text until the feed fails or a stop is asked. Two feeds share one interface: PostgreSQL
 * notifications on a connection of their own with a ping after quiet spells, or polling the
 * changes table for rows past the last id seen. Any failure leaves the cache dark, and the loop
 * retries every kRetry, warning once per run of failures.
 */
#include "server/fleet_listener.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"

namespace {

// Bounds each wait on a feed, so a stop request is noticed within about a quarter second.
constexpr std::chrono::milliseconds kWait{250};
// Quiet this long, the connection is asked whether it still stands.
constexpr std::chrono::seconds kPingAfter{30};
constexpr std::chrono::seconds kRetry{1};

// Where changes come from: a listening connection, or the changes table.
class ChangeFeed {
 public:
  virtual ~ChangeFeed() = default;
  // Waits up to kWait and adds the changes that came to `out`; false once
  // the feed is lost.
  virtual bool next(Worker::Context& ctx, std::vector<std::string>* out) = 0;
};

class NotificationFeed final : public ChangeFeed {
 public:
  explicit NotificationFeed(std::unique_ptr<DbListener> l) : listener_(std::move(l)) {}
  // A failed wait means the connection is lost. The quiet timer restarts on any change or after a
  // ping: with 30 s of silence a ping is sent, and if it fails the feed ends.
  bool next(Worker::Context&, std::vector<std::string>* out) override {
    if (listener_->wait(static_cast<int>(kWait.count()), out) != DbStatus::ok) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!out->empty()) {
      quiet_since_ = now;
    } else if (now - quiet_since_ >= kPingAfter) {
      quiet_since_ = now;
      return listener_->ping() == DbStatus::ok;
    }
    return true;
  }

 private:
  std::unique_ptr<DbListener> listener_;
  // Starting the timer at construction puts the first ping at least 30 s after the feed opens.
  std::chrono::steady_clock::time_point quiet_since_ = std::chrono::steady_clock::now();
};

class TableFeed final : public ChangeFeed {
 public:
  TableFeed(Store& store, std::int64_t last) : store_(store), last_(last) {}
  // fleet_changes_after advances last_ through the pointer, so each row is returned once.
  bool next(Worker::Context& ctx, std::vector<std::string>* out) override {
    ctx.wait_for(kWait);
    return store_.fleet_changes_after(&last_, out) == DbStatus::ok;
  }

 private:
  Store& store_;
  std::int64_t last_;
};

// A feed that starts now, or nullptr (the reason in `why`).
std::unique_ptr<ChangeFeed> open_feed(Store& store, std::string* why) {
  if (store.kind() == DbKind::postgresql) {
    // Listening begins before the load, so a change committed during the load still arrives.
    std::unique_ptr<DbListener> l = postgres_listen(store.url(), kFleetChannel, why);
    if (!l) return nullptr;
    return std::make_unique<NotificationFeed>(std::move(l));
  }
  // last is read before the load, so changes committed during the load are applied again
  // afterwards; dropping something twice only costs a database read.
  std::int64_t last = 0;
  if (store.last_fleet_change(&last) != DbStatus::ok) {
    *why = "could not read the table of fleet changes";
    return nullptr;
  }
  return std::make_unique<TableFeed>(store, last);
}

// Going dark first stops answers during the load and makes tickets taken earlier useless. On
// failure the cache is left dark.
bool load(Store& store, FleetCache& cache) {
  const auto start = std::chrono::steady_clock::now();
  cache.dark();
  if (store.load_cache(cache) != DbStatus::ok) {
    cache.dark();
    return false;
  }
  cache.go_live();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  log_msg(LOG_LEVEL_INFO, "fleet cache: %zu hosts loaded in %.1f s", cache.host_count(), s);
  return true;
}

}  // namespace

void FleetListener::start() {
  worker_.start([this](Worker::Context& ctx) { run(ctx); });
}

// Darkening after the join means nothing the thread did can leave the cache live after stop().
void FleetListener::stop() {
  worker_.join();
  cache_.dark();
}

void FleetListener::run(Worker::Context& ctx) {
  bool said = false;  // that it cannot listen, once until it can again
  while (!ctx.stop_requested()) {
    std::string why;
    std::unique_ptr<ChangeFeed> feed = open_feed(store_, &why);
    if (!feed || !load(store_, cache_)) {
      if (!said) {
        log_msg(LOG_LEVEL_WARN, "fleet cache: cannot follow the database's changes (%s); answering from the database",
                feed ? "could not load the hosts" : why.c_str());
      }
      said = true;
      ctx.wait_for(kRetry);
      continue;
    }
    said = false;
    std::vector<std::string> changes;
    bool lost = false;
    while (!ctx.stop_requested() && !lost) {
      changes.clear();
      if (!feed->next(ctx, &changes)) {
        lost = true;
        break;
      }
      bool reload = false;
      for (const std::string& text : changes) {
        const std::optional<FleetChange> c = parse_fleet_change(text);
        if (!c) continue;
        // An "all" change reloads once, after the rest of the batch has been applied, and
        // unparsable texts are skipped.
        if (c->kind == FleetChange::Kind::all) reload = true;
        else cache_.apply(*c);
      }
      if (reload && !load(store_, cache_)) lost = true;
    }
    // Reached on a stop or a lost feed, so the cache never answers without a feed behind it.
    cache_.dark();
    if (lost) log_msg(LOG_LEVEL_WARN, "fleet cache: lost the database's changes; answering from the database until "
                                      "they are followed again");
  }
}
