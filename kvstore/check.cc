#include "kvstore/check.h"

#include <set>

#include "kvstore/layout.h"
#include "platform/foundation/text.h"

namespace vk::kvstore {

StorageReport ReadStorageDirectory(const FileSystem& fs, const std::string& dir) {
  StorageReport report;
  if (!fs.IsDirectory(dir)) return report;
  const std::string manifest_path = JoinPath(dir, kManifestFile);
  std::set<std::string> named;  // value files the manifest names
  bool manifest_read = true;     // so the names above are all there are
  if (fs.Exists(manifest_path)) {
    manifest_read = false;
    auto text = ReadTextFile(fs, manifest_path);
    if (!text.ok()) {
      report.problems.push_back(std::string(kManifestFile) + ": " + text.error().description);
    } else if (text.value().encoding != kUTF8StringEncoding || !IsValidUtf8(text.value().text)) {
      report.problems.push_back(std::string(kManifestFile) + " is not UTF-8 text");
    } else if (auto manifest = ParseJson(text.value().text); !manifest.ok()) {
      report.problems.push_back(std::string(kManifestFile) +
                                " is not JSON: " + manifest.error().description);
    } else if (!manifest.value().is_object()) {
      report.problems.push_back(std::string(kManifestFile) + " is not a JSON object");
    } else {
      manifest_read = true;
      for (auto it = manifest.value().begin(); it != manifest.value().end(); ++it) {
        const std::string& key = it.key();
        if (it.value().is_string()) {
          report.values[key] = it.value();
          continue;
        }
        if (!it.value().is_null()) {
          report.problems.push_back("key \"" + key +
                                    "\": manifest member is neither a string nor null");
          continue;
        }
        const std::string name = ValueFileName(key);
        named.insert(name);
        auto value = ReadTextFile(fs, JoinPath(dir, name));
        if (!value.ok()) {
          report.problems.push_back("key \"" + key + "\": value file " + name + ": " +
                                    value.error().description);
          report.values[key] = nullptr;
        } else if (value.value().encoding != kUTF8StringEncoding ||
                   !IsValidUtf8(value.value().text)) {
          report.problems.push_back("key \"" + key + "\": value file " + name +
                                    " is not UTF-8 text");
          report.values[key] = nullptr;
        } else {
          report.values[key] = std::move(value.value().text);
        }
      }
    }
  }
  for (const std::string& name : fs.ListDirectory(dir)) {
    if (name == kManifestFile || named.count(name) != 0) continue;
    if (IsValueFileName(name)) {
      // With no readable manifest, which files it names is unknown.
      if (!manifest_read) continue;
      report.unreferenced_value_files.push_back(name);
    } else if (IsInterruptedWriteFileName(name)) {
      report.interrupted_write_files.push_back(name);
    } else {
      report.other_files.push_back(name);
    }
  }
  return report;
}

std::vector<std::string> PruneStorageDirectory(FileSystem& fs, const std::string& dir,
                                               const StorageReport& report,
                                               std::vector<std::string>& failures) {
  std::vector<std::string> removed;
  for (const auto* names : {&report.unreferenced_value_files, &report.interrupted_write_files}) {
    for (const std::string& name : *names) {
      Status s = fs.RemoveItem(JoinPath(dir, name));
      if (s.ok()) {
        removed.push_back(name);
      } else {
        failures.push_back(name + ": " + s.error().description);
      }
    }
  }
  return removed;
}

}  // namespace vk::kvstore
