// The application package: a directory like an iOS .app holding main.jsbundle,
// Info.plist and other resources.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/status.h"

namespace vk {

class Bundle {
 public:
  // Loads the package at `path` (reads Info.plist, XML or binary). A missing
  // directory is an error; a missing or unreadable Info.plist gives an empty
  // information dictionary.
  static Result<Bundle> Open(const std::string& path);

  const std::string& path() const { return path_; }
  // CFBundleIdentifier, or empty.
  std::string BundleIdentifier() const;
  // Info.plist as a dynamic value (dictionary -> object, array, string,
  // integer/real, boolean; dates and data as strings).
  const Dynamic& InfoDictionary() const { return info_; }

  // The path of resource `name` with extension `ext` at the top level of the
  // package when it is a regular file; absent otherwise. Names that would
  // leave the package ("..", "/") are not found.
  std::optional<std::string> PathForResource(const std::string& name,
                                             const std::string& ext) const;

 private:
  std::string path_;
  Dynamic info_ = Dynamic::object();
};

// Reads a plist file (XML or binary) into a dynamic value.
Result<Dynamic> ReadPlist(const std::string& path, const FileSystem& fs = RealFileSystem());
// Writes a dynamic value as an XML plist, atomically.
Status WritePlist(const std::string& path, const Dynamic& value,
                  FileSystem& fs = RealFileSystem());

}  // namespace vk
