// Reading a storage directory as it lies on disk, without a store instance
// and without changing anything: for the command line's kv commands and for
// tests that check the layout after an interrupted write.
#pragma once

#include <string>
#include <vector>

#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"

namespace vk::kvstore {

struct StorageReport {
  // Every key the manifest lists: its value (a string), or null when the
  // value could not be read (that key then has an entry in `problems`).
  Dynamic values = Dynamic::object();
  // What makes stored data unreadable: an unreadable or unparsable manifest,
  // a member that is neither a string nor null, a null member whose value
  // file is missing or not UTF-8 text.
  std::vector<std::string> problems;
  // Value files (names of the value-file form) that no null member names.
  // A write interrupted between the value file and the manifest leaves one,
  // as does one interrupted between the manifest and the deletion of a value
  // file the manifest stopped naming. The store never reads them; not a
  // problem.
  std::vector<std::string> unreferenced_value_files;
  // Any other file besides manifest.json, such as the temporary file of an
  // atomic write that was interrupted. Not a problem.
  std::vector<std::string> other_files;
};

// Reads `dir` (a KeyValueStorage_V1 directory). A missing directory or
// manifest reads as an empty store. Thread-safe as far as `fs` is.
StorageReport ReadStorageDirectory(const FileSystem& fs, const std::string& dir);

}  // namespace vk::kvstore
