/*
 * Two mutex and condition pairs cooperate. Worker's pair hands job_, busy_ and ending_ between
 * owner and thread. Context's pair carries nudges and stop wake-ups into the job's waits. The
 * thread is made on the first start() and reused for every later job.
 */
#include "core/worker.h"

#include <pthread.h>
#include <signal.h>

bool Worker::Context::wait_for(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, d, [this] { return nudged_ || stop_requested(); });
  // A nudge that arrives while no wait runs stays set, so the next wait_for returns at once.
  nudged_ = false;
  return !stop_requested();
}

void Worker::Context::nudge() {
  {
    std::lock_guard lock(mutex_);
    nudged_ = true;
  }
  cv_.notify_all();
}

Worker::Worker(std::function<void()> on_idle) : on_idle_(std::move(on_idle)) {}

Worker::~Worker() { join(); }

bool Worker::start(Job job) {
  std::lock_guard lock(mutex_);
  // ending_ comes from join(), which asks for a stop first; both checks refuse new work.
  if (busy_ || ending_ || ctx_.stop_requested()) return false;
  if (!thread_.joinable()) {
    // The new thread inherits the signal mask of its creator: block every
    // signal for the moment of its creation.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    thread_ = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  job_ = std::move(job);
  busy_ = true;
  cv_.notify_all();
  return true;
}

void Worker::request_stop() {
  {
    std::lock_guard lock(ctx_.mutex_);
    // Storing under the Context mutex keeps a waiter between its predicate check and its sleep
    // from missing the stop.
    ctx_.stop_.store(true);
  }
  ctx_.cv_.notify_all();
}

bool Worker::wait_idle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return cv_.wait_until(lock, deadline, [this] { return !busy_; });
}

void Worker::join() {
  request_stop();
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Worker::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return busy_ || ending_; });
    // A job handed over before join() still runs, with its stop already requested; only an idle
    // thread returns.
    if (!busy_) return;  // ending, nothing to run
    Job job = std::move(job_);
    job_ = nullptr;
    lock.unlock();
    job(ctx_);
    // Destroys the job and its captures before busy_ clears, so a returning wait_idle() sees them
    // gone.
    job = nullptr;
    lock.lock();
    busy_ = false;
    cv_.notify_all();
    if (on_idle_) {
      lock.unlock();
      // Runs without the lock, so start() and wait_idle() on the owner's thread are not held up by
      // it.
      on_idle_();
      lock.lock();
    }
  }
}
