// A cost-limited cache from string keys to texts, safe from any thread.
// Values are shared texts: a Get hands out the cached bytes, not a copy.
// When the total cost exceeds the limit, the least recently used entries are
// evicted. Like the platform's cache, the limit is not strict and
// an entry may go at any time; a limit of 0 means no limit. An entry whose own
// cost exceeds the limit is not kept, and an older value of its key is dropped.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/foundation/shared_text.h"

namespace vk {

class CostLimitedCache {
 public:
  explicit CostLimitedCache(std::size_t total_cost_limit);

  std::optional<SharedText> Get(const std::string& key);
  void Set(const std::string& key, SharedText value, std::size_t cost);
  void Remove(const std::string& key);
  void RemoveAll();
  std::size_t total_cost() const;

 private:
  struct Entry {
    SharedText value;
    std::size_t cost;
    std::list<std::string>::iterator lru;
  };
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> lru_;  // most recent at front
  std::size_t total_ = 0;
};

}  // namespace vk
