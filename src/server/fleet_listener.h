// Keeps one server process's fleet cache (server/fleet_cache.h) current
// with the changes every process and command makes to the database.
//
// On PostgreSQL it holds a connection of its own that LISTENs on
// kFleetChannel; the operations notify on it in the transaction of each
// change, so a change arrives once it is committed, whichever process made
// it. On SQLite it reads the fleet_changes table every quarter second
// (the commands of the command line are other processes too).
//
// Listening starts before the cache is loaded, so no change falls between
// the two. When the connection is lost (or the table cannot be read), the
// cache goes dark at once and every question goes to the database; once a
// new connection listens, everything is loaded again before the cache
// answers.
//
// Threads: one thread of its own (a Worker) owns the listening connection:
// it alone waits on its socket (poll, at most a quarter second at a time,
// so that a stop is seen soon), loads the cache and applies the changes.
// start() and stop() belong to the thread that made the listener.
#pragma once

#include "core/worker.h"
#include "server/fleet_cache.h"
#include "server/store.h"

class FleetListener {
 public:
  FleetListener(Store& store, FleetCache& cache) : store_(store), cache_(cache) {}
  ~FleetListener() { stop(); }
  FleetListener(const FleetListener&) = delete;
  FleetListener& operator=(const FleetListener&) = delete;

  void start();
  // Stops the thread; the cache is left dark.
  void stop();

 private:
  void run(Worker::Context& ctx);
  Store& store_;
  FleetCache& cache_;
  Worker worker_;
};
