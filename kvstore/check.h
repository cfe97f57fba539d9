// Reading a storage directory as it lies on disk, without a store instance
// and without changing anything: for the command line's kv commands and for
// tests that check the layout after an interrupted write.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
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
  // The problems that concern one key, by key (each also in `problems`), and
  // the one that concerns the manifest as a whole (empty when it was read):
  // so that a reader of one key can tell "unreadable" from "not stored".
  std::map<std::string, std::string> unreadable_keys;
  std::string manifest_problem;
  // Manifests the store kept aside because they failed to parse
  // (manifest.json.corrupt-<UTC time>), oldest first. Not a problem: the
  // evidence of one, and the only copy of what it held.
  std::vector<std::string> kept_aside_manifests;
  // Value files that no null member names but a kept-aside manifest does:
  // kept with it, never pruned.
  std::vector<std::string> kept_aside_value_files;
  // Value files (names of the value-file form) that no null member names.
  // A write interrupted between the value file and the manifest leaves one,
  // as does one interrupted between the manifest and the deletion of a value
  // file the manifest stopped naming. The store never reads them; not a
  // problem.
  std::vector<std::string> unreferenced_value_files;
  // Temporary files of atomic writes that were interrupted (a kill or a
  // power loss during the write). The store never reads them; not a problem.
  std::vector<std::string> interrupted_write_files;
  // Any other file besides manifest.json. Not a problem.
  std::vector<std::string> other_files;
};

// Reads `dir` (a KeyValueStorage_V1 directory). A missing directory or
// manifest reads as an empty store. The manifest and value files are read
// only where they resolve inside `container_root` (empty: `dir`), as the
// store reads them. Thread-safe as far as `fs` is.
StorageReport ReadStorageDirectory(const FileSystem& fs, const std::string& dir,
                                   const std::string& container_root = {});

// Every complete JSON string in `text`, decoded, read leniently so that a
// manifest that fails to parse (cut short, garbled) still gives every key it
// holds whole: the text between any two consecutive unescaped quotes counts,
// so a quote lost to the damage loses no later key. Values and the text
// between strings are included too: a superset of the keys, which is what
// keeping their value files needs.
std::set<std::string> StringsInJsonText(std::string_view text);

// The kept-aside manifests of `dir` and the value files they name.
struct KeptAsideManifests {
  std::vector<std::string> names;      // sorted: oldest first
  std::set<std::string> value_files;   // named by any of them
  bool all_read = true;                // false: some could not be read, so
                                       // which files they name is unknown
};
KeptAsideManifests ReadKeptAsideManifests(const FileSystem& fs, const std::string& dir);

// Deletes what `report` (just read from `dir`) lists as left over: the
// unreferenced value files and the files of interrupted writes. Returns the
// names deleted; a failure is added to `failures`. Must not run while a
// store instance uses `dir`: a value file written just before its manifest
// would look unreferenced.
std::vector<std::string> PruneStorageDirectory(FileSystem& fs, const std::string& dir,
                                               const StorageReport& report,
                                               std::vector<std::string>& failures);

}  // namespace vk::kvstore
