/*
 * Works out from a storage directory's files which values can be read and which files are left
 * over, and deletes the leftovers on request. ReadStorageDirectory gathers the value files that
 * kept-aside manifests may name, then goes through the current manifest, and last sorts the
 * remaining directory entries by both results, so the order matters. The lenient string scan
 * serves the kept-aside manifests, while the current one must pass ParseJson. Read failures go
 * into the report and do not end the pass. PruneStorageDirectory alone changes the disk, and it
 * works from the report's lists without looking at the directory again.
 */
#include "kvstore/check.h"

#include <cstdint>
#include <set>

#include "kvstore/layout.h"
#include "platform/foundation/text.h"
#include "platform/foundation/unicode.h"

namespace vk::kvstore {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at `p` (at least four bytes before `end`), or -1.
long Hex4(const char* p, const char* end) {
  if (end - p < 4) return -1;
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = HexDigit(p[i]);
    if (d < 0) return -1;
    // Each digit shifts the earlier ones up by four bits: 00e9 gives 0, 0, 14, then 14 * 16 + 9 =
    // 233.
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

std::set<std::string> StringsInJsonText(std::string_view text) {
  std::set<std::string> strings;
  const char* p = text.data();
  const char* const end = p + text.size();
  std::string s;
  while (p < end) {
    if (*p++ != '"') continue;
    // A string starts here; it counts once its closing quote is found.
    s.clear();
    // A bad escape only clears this flag; the scan still runs to the closing quote, so the strings
    // after it are found at the right place.
    bool valid = true;
    while (p < end && *p != '"') {
      const char c = *p++;
      if (c != '\\') {
        s += c;
        continue;
      }
      // A backslash as the last byte leaves `p` at `end`, so the check after the loop drops the
      // string.
      if (p == end) break;
      const char e = *p++;
      switch (e) {
        case '"': s += '"'; break;
        case '\\': s += '\\'; break;
        case '/': s += '/'; break;
        case 'b': s += '\b'; break;
        case 'f': s += '\f'; break;
        case 'n': s += '\n'; break;
        case 'r': s += '\r'; break;
        case 't': s += '\t'; break;
        case 'u': {
          long cp = Hex4(p, end);
          if (cp < 0) {
            // `p` still stands just after the u, so a quote among the next four bytes can close
            // the string.
            valid = false;
            break;
          }
          p += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
            const long low = Hex4(p + 2, end);
            // A failed Hex4 gives -1 and fails this test too; the second escape is then not
            // consumed and `cp` stays a lone surrogate.
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              p += 6;
            }
          }
          // A lone surrogate has no UTF-8 form, and no key of the store has one.
          if (cp >= 0xD800 && cp <= 0xDFFF) valid = false;
          else AppendUtf8(s, static_cast<std::uint32_t>(cp));
          break;
        }
        default:
          valid = false;
      }
    }
    if (p == end) break;  // cut short: the last string is not whole
    // `p` is left on the closing quote, so "a":"1" yields a, a lone colon and 1.
    if (valid) strings.insert(s);
    // The closing quote also opens the next candidate: a quote lost to the
    // damage would otherwise turn every later string inside out.
  }
  return strings;
}

KeptAsideManifests ReadKeptAsideManifests(const FileSystem& fs, const std::string& dir) {
  KeptAsideManifests kept;
  for (const std::string& name : fs.ListDirectory(dir)) {
    if (!IsKeptAsideManifestName(name)) continue;
    kept.names.push_back(name);
    auto bytes = fs.ReadFile(JoinPath(dir, name));
    if (!bytes.ok()) {
      // The name stays listed, but ReadStorageDirectory then reports no value file as
      // unreferenced, so pruning cannot delete one that this manifest may name.
      kept.all_read = false;
      continue;
    }
    for (const std::string& key : StringsInJsonText(bytes.value())) {
      kept.value_files.insert(ValueFileName(key));
    }
  }
  return kept;
}

namespace {

// ReadTextFile of `path` through its resolved path, which must lie inside
// `root` (resolved); a link out of it is refused as the store refuses it.
Result<TextFile> ReadContainedTextFile(const FileSystem& fs, const std::string& path,
                                       const std::string& root) {
  // The resolved path is both checked and read; reading `path` instead would follow its links a
  // second time, after the check.
  auto real = fs.ResolvePath(path);
  if (!real.ok()) return real.error();
  if (!ResolvesInside(fs, real.value(), root)) {
    return Error{kCocoaErrorDomain, 257,
                 "The file \u201c" + path.substr(path.rfind('/') + 1) +
                     "\u201d couldn\u2019t be opened because it is a link that leads out of the "
                     "application\u2019s container."};
  }
  return ReadTextFile(fs, real.value());
}

}  // namespace

StorageReport ReadStorageDirectory(const FileSystem& fs, const std::string& dir,
                                   const std::string& container_root) {
  StorageReport report;
  if (!fs.IsDirectory(dir)) return report;
  const std::string& root = container_root.empty() ? dir : container_root;
  const KeptAsideManifests kept = ReadKeptAsideManifests(fs, dir);
  report.kept_aside_manifests = kept.names;
  const std::string manifest_path = JoinPath(dir, kManifestFile);
  std::set<std::string> named;  // value files the manifest names
  bool manifest_read = true;     // so the names above are all there are
  if (fs.Exists(manifest_path)) {
    // Only the branch that gets a JSON object sets this back to true; a missing manifest leaves it
    // true because it names no files.
    manifest_read = false;
    auto text = ReadContainedTextFile(fs, manifest_path, root);
    if (!text.ok()) {
      report.manifest_problem = std::string(kManifestFile) + ": " + text.error().description;
    } else if (text.value().encoding != kUTF8StringEncoding || !IsValidUtf8(text.value().text)) {
      report.manifest_problem = std::string(kManifestFile) + " is not UTF-8 text";
    } else if (auto manifest = ParseJson(text.value().text); !manifest.ok()) {
      report.manifest_problem =
          std::string(kManifestFile) + " is not JSON: " + manifest.error().description;
    } else if (!manifest.value().is_object()) {
      report.manifest_problem = std::string(kManifestFile) + " is not a JSON object";
    } else {
      manifest_read = true;
      auto problem = [&report](const std::string& key, const std::string& why) {
        report.problems.push_back("key \"" + key + "\": " + why);
        report.unreadable_keys[key] = why;
        report.values[key] = nullptr;
      };
      for (auto it = manifest.value().begin(); it != manifest.value().end(); ++it) {
        const std::string& key = it.key();
        if (it.value().is_string()) {
          report.values[key] = it.value();
          continue;
        }
        if (!it.value().is_null()) {
          problem(key, "manifest member is neither a string nor null");
          continue;
        }
        const std::string name = ValueFileName(key);
        // Recorded before the read, so a value file that cannot be read is still skipped below and
        // not taken for a leftover.
        named.insert(name);
        auto value = ReadContainedTextFile(fs, JoinPath(dir, name), root);
        if (!value.ok()) {
          problem(key, "value file " + name + ": " + value.error().description);
        } else if (value.value().encoding != kUTF8StringEncoding ||
                   !IsValidUtf8(value.value().text)) {
          problem(key, "value file " + name + " is not UTF-8 text");
        } else {
          report.values[key] = std::move(value.value().text);
        }
      }
    }
  }
  if (!report.manifest_problem.empty()) report.problems.push_back(report.manifest_problem);
  for (const std::string& name : fs.ListDirectory(dir)) {
    if (name == kManifestFile || named.count(name) != 0 || IsKeptAsideManifestName(name)) continue;
    if (IsValueFileName(name)) {
      // Tested before the check for unread manifests, so files known to be kept are listed even
      // when the current manifest cannot be parsed.
      if (kept.value_files.count(name) != 0) {
        report.kept_aside_value_files.push_back(name);
        continue;
      }
      // With a manifest that cannot be read, which files it names is unknown.
      if (!manifest_read || !kept.all_read) continue;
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
  // A failed removal is recorded and the loop goes on. Kept-aside value files and other files are
  // in neither list, so they stay.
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
