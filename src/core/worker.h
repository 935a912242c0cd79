// A thread that runs one job at a time, for work that must not hold up its
// owner's thread (a daemon's event loop).
//
// Threads: the owner (the thread that made the worker) calls start(),
// busy(), request_stop(), wait_idle() and join(); any thread may call
// nudge(). The job runs on the worker's own thread and sees only its
// Context. The worker's thread blocks every signal, so process-directed
// signals reach the owner's thread. `on_idle` runs on the worker's thread
// after each job, once busy() reads false.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class Worker {
 public:
  // What a job sees of its worker.
  class Context {
   public:
    bool stop_requested() const { return stop_.load(std::memory_order_relaxed); }
    // The flag that stop_requested() reads, for code that polls a flag.
    const std::atomic<bool>& stop_flag() const { return stop_; }
    // Sleeps up to `d`, less when nudged or asked to stop. False once a stop
    // has been asked for.
    bool wait_for(std::chrono::milliseconds d);
    // Cuts the job's current (or next) wait_for() short. Any thread.
    void nudge();

   private:
    friend class Worker;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool nudged_ = false;
  };

  using Job = std::function<void(Context&)>;

  explicit Worker(std::function<void()> on_idle = {});
  // Asks the job to stop and waits for the thread.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs `job` on the worker's thread. False, and nothing is run, while
  // another job runs or once a stop has been asked for.
  bool start(Job job);
  // True from start() until the job has returned.
  bool busy() const { return busy_.load(); }
  void nudge() { ctx_.nudge(); }

  // Tells the running job to stop (it polls stop_requested()) and refuses
  // later jobs.
  void request_stop();
  // Waits until no job runs, at most until `deadline`. True when idle.
  bool wait_idle(std::chrono::steady_clock::time_point deadline);
  // Ends the thread: asks for a stop and waits for it, however long the job
  // takes.
  void join();

 private:
  void run();

  std::function<void()> on_idle_;
  Context ctx_;
  std::mutex mutex_;
  std::condition_variable cv_;  // a job arrived, a job ended, or the end
  Job job_;
  std::atomic<bool> busy_{false};
  bool ending_ = false;
  std::thread thread_;
};
