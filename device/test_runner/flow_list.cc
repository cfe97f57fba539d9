/*
 * Turns file and directory arguments into a sorted list of uniquely named flows, and picks one
 * shard out of such a list. FindFlows gathers candidates in argument order, expanding directories
 * through Search, then drops repeated files, refuses name clashes and sorts. ParseShard checks the
 * bounds that SelectShard relies on, since the latter computes with K - 1 and divides by N.
 */
#include "device/test_runner/flow_list.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <utility>

#include "platform/foundation/file_system.h"

namespace vk::device::test_runner {
namespace {

constexpr std::string_view kSuffix = ".flow";

// The name must be longer than the suffix, so a bare ".flow" is refused and WithoutSuffix cannot
// leave an empty name.
bool EndsWithSuffix(const std::string& name) {
  return name.size() > kSuffix.size() &&
         name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

std::string WithoutSuffix(const std::string& name) {
  return name.substr(0, name.size() - kSuffix.size());
}

Error FlowError(const std::string& message) { return Error{"VeskoraFlowErrorDomain", 2, message}; }

struct Found {
  std::string name;
  std::string path;
};

// Walks `dir` (reached as `path`), appending each flow with its name under
// `prefix`.
void Search(const std::string& path, const std::string& prefix, std::vector<Found>& out) {
  const std::vector<std::string> entries = RealFileSystem().ListDirectory(path);
  // The marker is looked for before any entry is handled, so a result directory adds nothing, even
  // when it is itself the argument.
  if (std::find(entries.begin(), entries.end(), kResultsMarker) != entries.end()) return;
  for (const std::string& entry : entries) {
    if (entry.empty() || entry[0] == '.') continue;
    const std::string child = JoinPath(path, entry);
    struct stat lst;
    // lstat describes the entry itself, so a link to a directory fails the S_ISDIR test below and
    // is not recursed into. An entry that cannot be examined, such as one deleted since the
    // listing, is skipped without an error.
    if (::lstat(child.c_str(), &lst) != 0) continue;
    if (S_ISDIR(lst.st_mode)) {
      Search(child, prefix + entry + "/", out);
      continue;
    }
    if (!EndsWithSuffix(entry)) continue;
    struct stat st;
    // A link to a directory is not searched; one to anything else is a flow
    // (a FIFO or a dangling link too: reading it then fails with a message).
    if (S_ISLNK(lst.st_mode) && ::stat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    out.push_back({prefix + WithoutSuffix(entry), child});
  }
}

std::string BaseName(const std::string& path) {
  // Trailing slashes go first, so "a/b/" gives "b" rather than an empty name; the size check keeps
  // "/" itself.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The identity of a file for "the same file reached twice".
std::optional<std::pair<dev_t, ino_t>> Identity(const std::string& path) {
  struct stat st;
  // stat follows links, so a link and its target share one identity; a dangling link has none and
  // is not matched against earlier files.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

std::uint64_t NameHash(const std::string& name) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
  std::uint64_t h = 0;
  // Bytes are folded in most significant first: a digest starting 01 02 gives 0x0102..., so shards
  // come out the same on machines of either byte order.
  for (int i = 0; i < 8; ++i) h = (h << 8) | digest[i];
  return h;
}

}  // namespace

Result<std::vector<Flow>> FindFlows(const std::vector<std::string>& paths) {
  std::vector<Found> found;
  for (const std::string& path : paths) {
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
      return FlowError("cannot read " + (path.empty() ? std::string("\"\"") : path) + ": " +
                       (path.empty() ? "no such file or directory" : std::strerror(errno)));
    }
    if (S_ISDIR(st.st_mode)) {
      Search(path, "", found);
    } else {
      const std::string base = BaseName(path);
      if (!EndsWithSuffix(base)) {
        return FlowError(path + " is not a flow: a flow is a file named NAME.flow");
      }
      const std::string name = WithoutSuffix(base);
      // "..flow" would be named "." and "...flow" "..". Search needs no such check because it
      // skips entries that start with a dot.
      if (name == "." || name == "..") {
        return FlowError(path + " cannot be a flow: its name would be \"" + name + "\"");
      }
      found.push_back({name, path});
    }
  }
  std::vector<Flow> flows;
  std::map<std::string, std::string> by_name;  // name -> path
  std::vector<std::pair<dev_t, ino_t>> seen;
  for (Found& f : found) {
    // Repeats are dropped before names are compared; otherwise a file given both directly and
    // through its directory would clash with itself. The first way it was reached decides its name
    // and path.
    if (auto id = Identity(f.path)) {
      if (std::find(seen.begin(), seen.end(), *id) != seen.end()) continue;
      seen.push_back(*id);
    }
    auto [it, added] = by_name.emplace(f.name, f.path);
    if (!added) {
      return FlowError("two flows are named \"" + f.name + "\": " + it->second + " and " + f.path +
                       " (a flow is named by its path under the directory given)");
    }
    flows.push_back({std::move(f.name), std::move(f.path)});
  }
  std::sort(flows.begin(), flows.end(),
            [](const Flow& a, const Flow& b) { return a.name < b.name; });
  return flows;
}

std::optional<Shard> ParseShard(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<int> {
    int n = 0;
    if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
    // Trailing characters ("3x") leave `end` short of the text's end, and a number too large for
    // int sets `ec`; both make the text malformed.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
  };
  const std::string_view all(text);
  const auto k = number(all.substr(0, slash));
  const auto n = number(all.substr(slash + 1));
  if (!k || !n || *k < 1 || *k > *n || *n > kMaxShards) return std::nullopt;
  return Shard{*k, *n};
}

std::vector<Flow> SelectShard(const std::vector<Flow>& flows, const Shard& shard) {
  std::vector<std::pair<std::uint64_t, const Flow*>> order;
  order.reserve(flows.size());
  for (const Flow& f : flows) order.emplace_back(NameHash(f.name), &f);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    // With distinct names, as FindFlows returns, the tie-break makes the order independent of the
    // order of the input.
    return a.first != b.first ? a.first < b.first : a.second->name < b.second->name;
  });
  const std::size_t m = order.size();
  const auto k = static_cast<std::size_t>(shard.index), n = static_cast<std::size_t>(shard.count);
  // Each part ends where the next begins, so none overlap or leave a gap. Five flows in three
  // shards are cut at 0, 1, 3 and 5, giving sizes 1, 2 and 2; with fewer flows than shards some
  // parts are empty.
  const std::size_t begin = (k - 1) * m / n, end = k * m / n;
  std::vector<Flow> part;
  for (std::size_t i = begin; i < end; ++i) part.push_back(*order[i].second);
  std::sort(part.begin(), part.end(), [](const Flow& a, const Flow& b) { return a.name < b.name; });
  return part;
}

}  // namespace vk::device::test_runner
