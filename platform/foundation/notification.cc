#include "platform/foundation/notification.h"

#include <vector>

namespace vk {

NotificationCenter& NotificationCenter::Default() {
  static NotificationCenter* center = new NotificationCenter();
  return *center;
}

int NotificationCenter::AddObserver(const std::string& name, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  const int id = next_++;
  observers_.emplace(id, std::make_pair(name, std::move(fn)));
  return id;
}

void NotificationCenter::RemoveObserver(int id) {
  std::lock_guard<std::mutex> lock(mu_);
  observers_.erase(id);
}

void NotificationCenter::Post(const std::string& name) {
  // Observers run outside the lock, in the order they were added, so they may
  // add or remove observers or post again.
  std::vector<std::function<void()>> targets;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, observer] : observers_) {
      if (observer.first == name) targets.push_back(observer.second);
    }
  }
  for (auto& fn : targets) {
    if (fn) fn();
  }
}

}  // namespace vk
