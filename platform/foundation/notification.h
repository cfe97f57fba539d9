// A minimal notification center: observers by name, posted synchronously on
// the posting thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace vk {

inline constexpr const char* kMemoryWarningNotification =
    "UIApplicationDidReceiveMemoryWarningNotification";

class NotificationCenter {
 public:
  static NotificationCenter& Default();

  // Returns an id for RemoveObserver.
  int AddObserver(const std::string& name, std::function<void()> fn);
  void RemoveObserver(int id);
  void Post(const std::string& name);

 private:
  std::mutex mu_;
  int next_ = 1;
  std::map<int, std::pair<std::string, std::function<void()>>> observers_;
};

}  // namespace vk
