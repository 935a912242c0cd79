/*
 * Keeps one shared latest fleet summary that a background thread counts. get() serves that summary
 * under mu_ while it matches the signatures and is young enough; otherwise it asks for a new count
 * and waits for it. Counts are numbered: ask() bumps asked_, run() records the number it takes in
 * begun_, and it sets done_ to that number when finished. get() and run() meet on cv_ for these
 * hand-offs.
 */
#include "server/fleet_summary.h"

#include "core/log.h"
#include "server/clock.h"

FleetSummaries::FleetSummaries(ConsoleStore& store, std::int64_t refresh_after, std::int64_t max_age)
    : store_(store), refresh_after_(refresh_after), max_age_(max_age), thread_([this] { run(); }) {}

FleetSummaries::~FleetSummaries() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

// Caller must hold mu_. With asked_ 4 and begun_ 3 it returns 4 unchanged; with both at 3 it makes
// and returns 4.
std::uint64_t FleetSummaries::ask(std::int64_t sigs_version) {
  // A count asked for and not yet begun serves this request too.
  if (asked_ == begun_) ++asked_;
  asked_sigs_ = sigs_version;
  cv_.notify_all();
  return asked_;
}

void FleetSummaries::prime(std::int64_t sigs_version) {
  std::lock_guard lock(mu_);
  ask(sigs_version);
}

DbStatus FleetSummaries::get(std::int64_t now, std::int64_t sigs_version, FleetSummary* out) {
  std::unique_lock lock(mu_);
  const auto usable = [&] {
    return latest_ && latest_->sigs_version == sigs_version && now - latest_->taken_at <= max_age_ && max_age_ > 0;
  };
  if (usable()) {
    // Asks only when every count asked for is done, so a run of pages past refresh_after starts
    // one count, not one each.
    if (now - latest_->taken_at > refresh_after_ && asked_ == done_) ask(sigs_version);
    *out = *latest_;
    return DbStatus::ok;
  }
  const std::uint64_t want = ask(sigs_version);
  // The wait releases mu_ so run() can publish; it ends once the count numbered `want`, or a later
  // one, has finished.
  cv_.wait(lock, [&] { return done_ >= want || stop_; });
  if (done_ < want) return DbStatus::error;  // stopping
  // A failed count leaves latest_ as it was, but the waiter gets the failure rather than that
  // older summary.
  if (latest_status_ != DbStatus::ok) return latest_status_;
  *out = *latest_;
  return DbStatus::ok;
}

void FleetSummaries::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || asked_ > begun_; });
    if (stop_) return;
    const std::uint64_t number = asked_;
    begun_ = number;
    auto s = std::make_shared<FleetSummary>();
    s->sigs_version = asked_sigs_;
    // The counting runs without mu_, so get() keeps serving latest_ meanwhile; asked_sigs_ was
    // read before unlocking.
    lock.unlock();
    s->taken_at = now_s();
    DbStatus st = store_.host_counts(s->taken_at, s->sigs_version, &s->counts);
    if (st == DbStatus::ok) st = store_.agent_versions(&s->versions);
    if (st == DbStatus::ok) st = store_.fleet().reporting_days("", s->taken_at, &s->reporting_days);
    if (st != DbStatus::ok) log_msg(LOG_LEVEL_WARN, "console: the fleet's counts failed: the database failed");
    lock.lock();
    latest_status_ = st;
    if (st == DbStatus::ok) latest_ = std::move(s);
    // Set on failure too, so waiters wake and read latest_status_.
    done_ = number;
    cv_.notify_all();
  }
}
