/*
 * Exercises Worker with real threads, using generous deadlines for the waits and short ones only
 * where a wait is expected to fail.
 */
#include "core/worker.h"

#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Worker, RunsOneJobAtATimeAndTellsWhenIdle) {
  std::atomic<int> idles{0};
  Worker w([&] { ++idles; });
  std::atomic<bool> release{false};
  // The job spins until `release`, holding the worker busy while a second start() and a short wait
  // are tried.
  ASSERT_TRUE(w.start([&](Worker::Context&) {
    while (!release) std::this_thread::sleep_for(1ms);
  }));
  EXPECT_TRUE(w.busy());
  EXPECT_FALSE(w.start([](Worker::Context&) { ADD_FAILURE() << "ran beside the first job"; }));
  // The 20 ms deadline passes with the job still running, so wait_idle reports not idle.
  EXPECT_FALSE(w.wait_idle(Clock::now() + 20ms));
  release = true;
  EXPECT_TRUE(w.wait_idle(Clock::now() + 10s));
  // The idle call follows the job.
  ASSERT_TRUE([&] {
    // on_idle runs after busy_ clears, so wait_idle can return before idles is incremented; this
    // polls for up to about a second.
    for (int i = 0; i < 1000 && idles == 0; ++i) std::this_thread::sleep_for(1ms);
    return idles == 1;
  }());
  int ran = 0;
  // A second job runs on the same thread once the first has ended.
  ASSERT_TRUE(w.start([&](Worker::Context&) { ++ran; }));
  EXPECT_TRUE(w.wait_idle(Clock::now() + 10s));
  EXPECT_EQ(1, ran);
}

TEST(Worker, AStopReachesTheJobAndItsWaits) {
  Worker w;
  std::atomic<bool> saw_stop{false};
  ASSERT_TRUE(w.start([&](Worker::Context& ctx) {
    // wait_for(10s) returns false only on a stop, so the elapsed-time check below shows the stop
    // woke it early.
    while (ctx.wait_for(10s)) {
    }
    saw_stop = ctx.stop_requested() && ctx.stop_flag().load();
  }));
  // Gives the job time to enter its wait, so the stop has to wake a sleeping wait.
  std::this_thread::sleep_for(20ms);
  auto t0 = Clock::now();
  w.request_stop();
  EXPECT_TRUE(w.wait_idle(Clock::now() + 10s));
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_TRUE(saw_stop);
  EXPECT_FALSE(w.start([](Worker::Context&) {}));  // no new job after a stop
  w.join();
}

TEST(Worker, ANudgeCutsAWaitShort) {
  Worker w;
  std::atomic<int> woken{0};
  ASSERT_TRUE(w.start([&](Worker::Context& ctx) {
    while (woken < 2 && ctx.wait_for(10s)) ++woken;
  }));
  for (int i = 0; i < 2; ++i) {
    int before = woken;
    w.nudge();
    // Each nudge should end exactly one wait; this allows up to about five seconds per wake-up.
    for (int t = 0; t < 5000 && woken == before; ++t) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(before + 1, woken);
  }
  // After two wake-ups, `woken < 2` fails and the job returns.
  EXPECT_TRUE(w.wait_idle(Clock::now() + 10s));
}

// Signals sent to the process go to the owner's thread, never to a worker.
TEST(Worker, ItsThreadBlocksSignals) {
  Worker w;
  sigset_t mask;
  // The mask is read from inside the job, that is, on the worker's own thread.
  ASSERT_TRUE(w.start([&](Worker::Context&) { pthread_sigmask(SIG_SETMASK, nullptr, &mask); }));
  ASSERT_TRUE(w.wait_idle(Clock::now() + 10s));
  EXPECT_EQ(1, sigismember(&mask, SIGTERM));
  EXPECT_EQ(1, sigismember(&mask, SIGINT));
  sigset_t mine;
  pthread_sigmask(SIG_SETMASK, nullptr, &mine);
  // Shows that start() restored the owner's mask after creating the thread; this holds provided
  // the test thread did not block SIGTERM itself.
  EXPECT_EQ(0, sigismember(&mine, SIGTERM));  // the owner's mask is as it was
}

}  // namespace
