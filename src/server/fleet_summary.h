// What the dashboard shows of the hosts (their counts by state, agent
// versions in use, hosts heard from per day), counted off the request path.
// Every count is a pass over the hosts, which at a million hosts takes the
// database about a second: a page is given the latest summary while a newer
// one is counted in the background, so that no request waits on the count
// unless the latest is past its maximum age.
//
// Detections are not summarised here: their counts are kept per hour as
// they are stored (Store::detections_since).
//
// Threads: get() from any number of HTTP threads; the counting runs on the
// summary's own thread, started with the object and joined when it goes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "server/console_store.h"

struct FleetSummary {
  std::int64_t taken_at = 0;      // the time the counts are of
  std::int64_t sigs_version = 0;  // the published signatures counted as current
  Dashboard counts;               // of hosts only (not the detections)
  std::vector<VersionCount> versions;
  DayCounts reporting_days;
};

class FleetSummaries {
 public:
  // A summary older than `refresh_after` seconds is shown while a new one is
  // counted; one older than `max_age` (or counted against other published
  // signatures) is not shown: the request waits for a new one (0: every
  // request waits for one begun after it).
  FleetSummaries(ConsoleStore& store, std::int64_t refresh_after, std::int64_t max_age);
  ~FleetSummaries();
  FleetSummaries(const FleetSummaries&) = delete;
  FleetSummaries& operator=(const FleetSummaries&) = delete;

  // Starts counting the first summary, so that the first page finds it.
  void prime(std::int64_t sigs_version);
  // The summary to show at `now`; a database failure of the count it
  // waited for, as its status.
  DbStatus get(std::int64_t now, std::int64_t sigs_version, FleetSummary* out);

 private:
  void run();
  // Asks for a count begun after now (under mu_); its number.
  std::uint64_t ask(std::int64_t sigs_version);

  ConsoleStore& store_;
  const std::int64_t refresh_after_, max_age_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<const FleetSummary> latest_;
  DbStatus latest_status_ = DbStatus::ok;
  std::uint64_t asked_ = 0, begun_ = 0, done_ = 0;  // counts asked for, begun, finished
  std::int64_t asked_sigs_ = 0;
  bool stop_ = false;
  std::thread thread_;
};
