/*
 * Works on paths as text: splits off directories, tests whether two directories overlap, and
 * derives a directory name for each flow. Only a relative path given to Nested consults the
 * system, for the current directory.
 */
#include "device/test_runner/runner_paths.h"

#include <unistd.h>

#include <set>

#include "device/test_runner/log_excerpt.h"
#include "platform/foundation/file_system.h"

namespace vk::device::test_runner {
namespace {

// `path` as an absolute path with ".", ".." and repeated slashes resolved
// by their text (links are not looked at), ending in '/'.
std::string Absolute(const std::string& path) {
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    char cwd[4096];
    full = std::string(::getcwd(cwd, sizeof cwd) ? cwd : ".") + "/" + full;
  }
  // Each ".." drops the part before it, and at the root it drops nothing: "/a/./b//../c" ends as
  // "/a/c/".
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= full.size()) {
    std::size_t end = full.find('/', start);
    if (end == std::string::npos) end = full.size();
    const std::string part = full.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = "/";
  for (const std::string& part : parts) out += part + "/";
  return out;
}

}  // namespace

std::string DirName(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Whether one of the directories holds the other (or they are the same).
bool Nested(const std::string& a, const std::string& b) {
  // The closing '/' makes the prefix test respect whole names: "/out/" is no prefix of "/output/",
  // but it is one of "/out/x/".
  const std::string x = Absolute(a), y = Absolute(b);
  return x.compare(0, y.size(), y) == 0 || y.compare(0, x.size(), x) == 0;
}

std::string Relative(const std::string& base_dir, const std::string& path) {
  return !path.empty() && path[0] == '/' ? path : JoinPath(base_dir, path);
}

std::vector<std::string> DirectoryNames(const std::vector<Flow>& flows) {
  std::vector<std::string> names;
  std::set<std::string> used;
  for (const Flow& f : flows) {
    std::string base = f.name;
    ReplaceAll(base, "/", "__");
    if (base.empty() || base[0] == '.') base = "_" + base;
    std::string name = base;
    // Tries suffixes until the name is free among all names given so far: "a/b" then "a__b" give
    // "a__b" and "a__b~2". The result follows the order of the flows.
    for (int n = 2; used.count(name) > 0; ++n) name = base + "~" + std::to_string(n);
    used.insert(name);
    names.push_back(name);
  }
  return names;
}

}  // namespace vk::device::test_runner
