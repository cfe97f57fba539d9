// A file system for tests that passes everything on and counts the reads
// that go through ReadFile, as a fault-injecting wrapper would see them.
#pragma once

#include <string>

#include "platform/foundation/file_system.h"

namespace vk {

class ReadCountingFileSystem : public ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  Result<std::string> ReadFile(const std::string& path) const override {
    ++reads_;
    return ForwardingFileSystem::ReadFile(path);
  }
  int reads() const { return reads_; }

 private:
  mutable int reads_ = 0;
};

}  // namespace vk
