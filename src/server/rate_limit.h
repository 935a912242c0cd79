// Rates per key (a client address, an enrolment secret): a bucket of
// `burst` tokens per key, refilled at `per_minute` a minute; a request
// takes one or waits.
//
// The keys come from outside, so the table is bounded: keys whose bucket is
// full again are dropped first, and when the table is still full a key not
// in it shares one overflow bucket with every other such key (the limit
// then holds for them together, never not at all).
//
// Threads: take() may be called from any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

class RateLimiter {
 public:
  // `per_minute` 0: no limit.
  RateLimiter(std::int64_t per_minute, std::int64_t burst, std::size_t max_keys = 65536);

  // Takes a token of `key` at `now_ms`: 0 when there was one, else the
  // seconds until there is (at least 1).
  std::int64_t take(const std::string& key, std::int64_t now_ms);

 private:
  struct Bucket {
    double tokens;
    std::int64_t at_ms;
  };
  void refill(Bucket& b, std::int64_t now_ms) const;

  std::int64_t per_minute_;
  double burst_;
  std::size_t max_keys_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
  Bucket overflow_;
};
