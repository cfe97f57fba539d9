/*
 * Keeps a map from key to entry beside a list of keys in order of use, each entry holding the
 * iterator of its own list node. Every call after construction takes the one mutex, so map, list
 * and cost total change together. Set evicts from the back of the list until the total fits the
 * limit.
 */
#include "platform/foundation/cache.h"

namespace vk {

CostLimitedCache::CostLimitedCache(std::size_t total_cost_limit) : limit_(total_cost_limit) {}

std::optional<SharedText> CostLimitedCache::Get(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // splice relinks the node without invalidating iterators, so the one stored in the entry stays
  // good.
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  return it->second.value;
}

void CostLimitedCache::Set(const std::string& key, SharedText value, std::size_t cost) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    total_ -= it->second.cost;
    lru_.erase(it->second.lru);
    entries_.erase(it);
  }
  // An entry that alone exceeds the limit would only push out everything
  // else and then itself; it is not kept (the old value is gone too).
  if (limit_ != 0 && cost > limit_) return;
  lru_.push_front(key);
  entries_.emplace(key, Entry{std::move(value), cost, lru_.begin()});
  total_ += cost;
  // With a limit of 10 and three entries of cost 4, the total of 12 falls to 8 after one eviction.
  while (limit_ != 0 && total_ > limit_ && !lru_.empty()) {
    auto victim = entries_.find(lru_.back());
    total_ -= victim->second.cost;
    entries_.erase(victim);
    lru_.pop_back();
  }
}

void CostLimitedCache::Remove(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  total_ -= it->second.cost;
  lru_.erase(it->second.lru);
  entries_.erase(it);
}

void CostLimitedCache::RemoveAll() {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.clear();
  lru_.clear();
  total_ = 0;
}

std::size_t CostLimitedCache::total_cost() const {
  std::lock_guard<std::mutex> lock(mu_);
  return total_;
}

}  // namespace vk
