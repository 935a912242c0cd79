/*
 * Token buckets per key, under one mutex. take() finds or makes the key's bucket, or falls back to
 * the shared overflow bucket, and refills it lazily from the time since its last use. It then
 * either spends a token or returns the whole seconds until one is back.
 */
#include "server/rate_limit.h"

#include <algorithm>
#include <cmath>
#include <iterator>

RateLimiter::RateLimiter(std::int64_t per_minute, std::int64_t burst, std::size_t max_keys)
    : per_minute_(per_minute),
      burst_(static_cast<double>(burst < 1 ? 1 : burst)),
      max_keys_(max_keys < 1 ? 1 : max_keys),
      overflow_{burst_, 0} {}

void RateLimiter::refill(Bucket& b, std::int64_t now_ms) const {
  if (now_ms > b.at_ms) {
    // Example: 60 a minute is 0.001 tokens per ms, so 1500 ms after emptying, a bucket holds 1.5,
    // capped at burst.
    b.tokens = std::min(burst_, b.tokens + static_cast<double>(now_ms - b.at_ms) * per_minute_ / 60000.0);
    b.at_ms = now_ms;
  }
}

std::int64_t RateLimiter::take(const std::string& key, std::int64_t now_ms) {
  if (per_minute_ <= 0) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end() && buckets_.size() >= max_keys_) {
    // Forget the keys that have their whole burst back: they lose nothing.
    for (auto i = buckets_.begin(); i != buckets_.end();) {
      refill(i->second, now_ms);
      i = i->second.tokens >= burst_ ? buckets_.erase(i) : std::next(i);
    }
  }
  Bucket* b = &overflow_;
  if (it != buckets_.end()) b = &it->second;
  else if (buckets_.size() < max_keys_) b = &buckets_.emplace(key, Bucket{burst_, now_ms}).first->second;
  refill(*b, now_ms);
  if (b->tokens >= 1) {
    b->tokens -= 1;
    return 0;
  }
  // With 2 a minute and an empty bucket: (1 - 0) * 60 / 2 = 30 seconds; the ceiling and the floor
  // of 1 keep a fraction from reading as 0.
  const double wait_s = (1 - b->tokens) * 60.0 / static_cast<double>(per_minute_);
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(wait_s)));
}
