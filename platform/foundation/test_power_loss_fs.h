// A file system in memory that keeps what was flushed to disk apart from
// what was only written, for power-loss tests. It counts the steps that
// change the disk (creating and writing a file, flushing a file, renaming,
// removing, making a directory, flushing a directory); CutAfter(n) lets n
// more steps run and then cuts the power: every later call fails with EIO,
// as if the process had died. Recovered() is the disk as a reboot would find
// it: only directory entries that were flushed in their directory survive,
// and a file keeps only the bytes that were flushed (a file never flushed
// comes back empty).
//
// The atomic write runs the steps the real one runs, each a point where the
// power may go: the temporary file is written, flushed, renamed over the
// target, and the directory is flushed. CreateDirectories flushes each new
// directory in its parent. Removals are not flushed.
//
// Paths are absolute, without "." or ".." components; there are no links.
// Thread-safe.
#pragma once

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/file_system.h"

namespace vk {

class PowerLossFileSystem final : public FileSystem {
 public:
  PowerLossFileSystem() { inodes_.push_back(Directory()); }

  // The disk as a reboot after the cut finds it (or now, without a cut).
  std::unique_ptr<PowerLossFileSystem> Recovered() const {
    std::lock_guard<std::mutex> lock(mu_);
    auto out = std::make_unique<PowerLossFileSystem>();
    CopyDurable(0, *out, 0);
    return out;
  }

  // From now, `steps` more steps run; the next one cuts the power.
  void CutAfter(long steps) {
    std::lock_guard<std::mutex> lock(mu_);
    cut_at_ = steps_ + steps;
  }
  // Steps that changed the disk so far.
  long steps() const {
    std::lock_guard<std::mutex> lock(mu_);
    return steps_;
  }
  bool power_lost() const {
    std::lock_guard<std::mutex> lock(mu_);
    return dead_;
  }
  // Flushes everything, as a clean shutdown would.
  void SyncAll() {
    std::lock_guard<std::mutex> lock(mu_);
    for (Inode& inode : inodes_) {
      inode.synced = inode.data;
      inode.durable = inode.live;
    }
  }

  bool Exists(const std::string& path) const override {
    std::lock_guard<std::mutex> lock(mu_);
    return !dead_ && Find(path) >= 0;
  }
  bool IsDirectory(const std::string& path) const override {
    std::lock_guard<std::mutex> lock(mu_);
    if (dead_) return false;
    int id = Find(path);
    return id >= 0 && inodes_[id].dir;
  }

  Status CreateDirectories(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (dead_) return Dead(path);
    int dir = 0;
    for (const std::string& name : Components(path)) {
      auto it = inodes_[dir].live.find(name);
      if (it != inodes_[dir].live.end()) {
        if (!inodes_[it->second].dir) return {Error{kCocoaErrorDomain, 516, "exists: " + name}};
        dir = it->second;
        continue;
      }
      if (!Step()) return Dead(path);
      inodes_.push_back(Directory());
      const int made = static_cast<int>(inodes_.size()) - 1;
      inodes_[dir].live[name] = made;
      if (!Step()) return Dead(path);
      inodes_[dir].durable = inodes_[dir].live;
      dir = made;
    }
    return Status::Ok();
  }

  Status SyncDirectory(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (dead_) return Dead(path);
    int id = Find(path);
    if (id < 0 || !inodes_[id].dir) return {Error{kCocoaErrorDomain, 4, "no directory " + path}};
    if (!Step()) return Dead(path);
    inodes_[id].durable = inodes_[id].live;
    return Status::Ok();
  }

  Status RemoveItem(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (dead_) return Dead(path);
    auto [parent, name] = Split(path);
    int dir = Find(parent);
    if (dir < 0 || inodes_[dir].live.count(name) == 0) {
      return {Error{kCocoaErrorDomain, 4, "no such file " + path}};
    }
    if (!Step()) return Dead(path);
    inodes_[dir].live.erase(name);
    return Status::Ok();
  }

  Status CopyItem(const std::string& from, const std::string& to) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (dead_) return Dead(from);
    int source = Find(from);
    auto [parent, name] = Split(to);
    int dir = Find(parent);
    if (source < 0 || dir < 0) return {Error{kCocoaErrorDomain, 4, "no such file " + from}};
    if (inodes_[dir].live.count(name) != 0) {
      return {Error{kCocoaErrorDomain, 516, "exists: " + to}};
    }
    if (!Step()) return Dead(from);
    // Files are flushed as the real copy flushes them; directory entries not.
    inodes_[dir].live[name] = CopyTree(source);
    return Status::Ok();
  }

  Status MoveItem(const std::string& from, const std::string& to) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (dead_) return Dead(from);
    return Rename(from, to);
  }

  std::optional<FileTime> ModificationDate(const std::string& path) const override {
    std::lock_guard<std::mutex> lock(mu_);
    if (dead_ || Find(path) < 0) return std::nullopt;
    return FileTime();
  }
  Status SetModificationDate(const std::string& path, FileTime) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (dead_) return Dead(path);
    return Find(path) >= 0 ? Status::Ok() : Status(Error{kCocoaErrorDomain, 4, "no " + path});
  }
  Status SetExcludedFromBackup(const std::string& path, bool excluded) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (dead_) return Dead(path);
    int id = Find(path);
    if (id < 0) return {Error{kCocoaErrorDomain, 4, "no such file " + path}};
    inodes_[id].excluded = excluded;
    return Status::Ok();
  }
  std::optional<bool> ExcludedFromBackup(const std::string& path) const override {
    std::lock_guard<std::mutex> lock(mu_);
    int id = dead_ ? -1 : Find(path);
    if (id < 0) return std::nullopt;
    return inodes_[id].excluded;
  }

  Result<std::string> ReadFile(const std::string& path) const override {
    std::lock_guard<std::mutex> lock(mu_);
    if (dead_) return Dead(path).error();
    int id = Find(path);
    if (id < 0) return Error{kCocoaErrorDomain, 260, "no such file " + path};
    if (inodes_[id].dir) return Error{kCocoaErrorDomain, 256, "a directory: " + path};
    return inodes_[id].data;
  }
  Result<std::string> ResolvePath(const std::string& path) const override {
    std::lock_guard<std::mutex> lock(mu_);
    if (dead_) return Dead(path).error();
    if (Find(path) < 0) return Error{kCocoaErrorDomain, 260, "no such file " + path};
    std::string out;
    for (const std::string& name : Components(path)) out += "/" + name;
    return out.empty() ? std::string("/") : out;
  }

  Status WriteFileAtomically(const std::string& path, std::string_view bytes, int) override {
    return Replace(path, bytes, true);
  }
  Status WriteFileWithoutSync(const std::string& path, std::string_view bytes, int) override {
    return Replace(path, bytes, false);
  }

  std::vector<std::string> ListDirectory(const std::string& path) const override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> names;
    int id = dead_ ? -1 : Find(path);
    if (id < 0 || !inodes_[id].dir) return names;
    for (const auto& entry : inodes_[id].live) names.push_back(entry.first);
    return names;
  }

 private:
  struct Inode {
    bool dir = false;
    std::string data;                   // what a reader sees
    std::optional<std::string> synced;  // what is on the disk
    std::map<std::string, int> live;     // entries a reader sees
    std::map<std::string, int> durable;  // entries on the disk
    bool excluded = false;
  };

  static Inode Directory() {
    Inode dir;
    dir.dir = true;
    return dir;
  }

  static std::vector<std::string> Components(const std::string& path) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < path.size()) {
      std::size_t next = path.find('/', pos);
      if (next == std::string::npos) next = path.size();
      if (next > pos) out.push_back(path.substr(pos, next - pos));
      pos = next + 1;
    }
    return out;
  }
  static std::pair<std::string, std::string> Split(const std::string& path) {
    auto parts = Components(path);
    if (parts.empty()) return {"/", ""};
    std::string parent;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent += "/" + parts[i];
    return {parent.empty() ? "/" : parent, parts.back()};
  }

  int Find(const std::string& path) const {
    int id = 0;
    for (const std::string& name : Components(path)) {
      if (!inodes_[id].dir) return -1;
      auto it = inodes_[id].live.find(name);
      if (it == inodes_[id].live.end()) return -1;
      id = it->second;
    }
    return id;
  }

  // Counts one step; false (and the power is gone) when the cut comes first.
  bool Step() {
    if (cut_at_ && steps_ >= *cut_at_) dead_ = true;
    if (dead_) return false;
    ++steps_;
    return true;
  }
  Status Dead(const std::string& path) const {
    return {Error{"NSPOSIXErrorDomain", EIO, "power lost before " + path}};
  }

  Status Rename(const std::string& from, const std::string& to) {
    auto [from_parent, from_name] = Split(from);
    auto [to_parent, to_name] = Split(to);
    int from_dir = Find(from_parent);
    int to_dir = Find(to_parent);
    if (from_dir < 0 || to_dir < 0 || inodes_[from_dir].live.count(from_name) == 0) {
      return {Error{kCocoaErrorDomain, 4, "no such file " + from}};
    }
    if (!Step()) return Dead(from);
    const int id = inodes_[from_dir].live[from_name];
    inodes_[from_dir].live.erase(from_name);
    inodes_[to_dir].live[to_name] = id;
    return Status::Ok();
  }

  Status Replace(const std::string& path, std::string_view bytes, bool durable) {
    std::lock_guard<std::mutex> lock(mu_);
    if (dead_) return Dead(path);
    auto [parent, name] = Split(path);
    int dir = Find(parent);
    if (dir < 0 || !inodes_[dir].dir) return {Error{kCocoaErrorDomain, 4, "no such file " + path}};
    if (auto it = inodes_[dir].live.find(name);
        it != inodes_[dir].live.end() && inodes_[it->second].dir) {
      return {Error{"NSPOSIXErrorDomain", EISDIR, "a directory: " + path}};
    }
    // The temporary file is named as the real writer names it, so the
    // store's cleanup of interrupted writes recognises it.
    std::string suffix = std::to_string(temp_counter_++);
    suffix = std::string(6 - std::min<std::size_t>(6, suffix.size()), '0') + suffix;
    const std::string temp = "." + name + ".tmp-" + suffix;
    if (!Step()) return Dead(path);
    Inode file;
    file.data = std::string(bytes);
    inodes_.push_back(std::move(file));
    const int id = static_cast<int>(inodes_.size()) - 1;
    inodes_[dir].live[temp] = id;
    if (durable) {
      if (!Step()) return Dead(path);
      inodes_[id].synced = inodes_[id].data;
    }
    if (!Step()) return Dead(path);
    inodes_[dir].live.erase(temp);
    inodes_[dir].live[name] = id;
    if (durable) {
      if (!Step()) return Dead(path);
      inodes_[dir].durable = inodes_[dir].live;
    }
    return Status::Ok();
  }

  int CopyTree(int source) {
    Inode copy;
    copy.dir = inodes_[source].dir;
    copy.data = inodes_[source].data;
    copy.synced = copy.data;
    copy.excluded = inodes_[source].excluded;
    const auto entries = inodes_[source].live;
    inodes_.push_back(std::move(copy));
    const int id = static_cast<int>(inodes_.size()) - 1;
    for (const auto& [name, child] : entries) {
      const int copied = CopyTree(child);
      inodes_[id].live[name] = copied;
    }
    return id;
  }

  void CopyDurable(int from, PowerLossFileSystem& out, int to) const {
    for (const auto& [name, child] : inodes_[from].durable) {
      Inode copy;
      copy.dir = inodes_[child].dir;
      copy.data = inodes_[child].synced.value_or(std::string());
      copy.synced = copy.data;
      copy.excluded = inodes_[child].excluded;
      out.inodes_.push_back(std::move(copy));
      const int id = static_cast<int>(out.inodes_.size()) - 1;
      out.inodes_[to].live[name] = id;
      out.inodes_[to].durable[name] = id;
      if (inodes_[child].dir) CopyDurable(child, out, id);
    }
  }

  mutable std::mutex mu_;
  std::vector<Inode> inodes_;  // 0 is the root, always on the disk
  long steps_ = 0;
  std::optional<long> cut_at_;
  bool dead_ = false;
  long temp_counter_ = 0;
};

}  // namespace vk
