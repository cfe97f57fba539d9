/*
 * Holds a simulated device's settings as one JSON value, loaded from device.json over a set of
 * defaults and checked before use. Read, Open and Update all go through Load, which rejects a file
 * with wrong members, so the accessors can rely on the types they find. Setters change the value
 * in memory only; Update is the path that saves, by loading afresh under a process-wide mutex and
 * the device lock, applying the caller's change and writing if something differs. File access goes
 * through one replaceable file system pointer shared by all instances.
 */
#include "platform/foundation/device_config.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/foundation/device_lock.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/log.h"

namespace vk {
namespace {

constexpr const char* kFileName = "device.json";
// device.json holds a few settings and lists of identifiers; anything
// larger than this is not one.
constexpr std::size_t kMaxFileBytes = 64 * 1024 * 1024;
// Members nest two levels; a file nested deeper than this is not ours (and
// would cost a deep recursion to write back).
constexpr int kMaxDepth = 32;

// The values accepted under "privacy". CheckMembers uses the same array for the test and for the
// message, so a new status needs adding only here.
constexpr const char* kStatuses[] = {"notDetermined", "restricted", "denied", "authorized",
                                     "limited"};
constexpr const char* kAnswers[] = {"grant", "deny", "limit"};

// "com.example.app" gives "com.example", so applications that differ only after the last dot share
// one vendor identifier. An id without a dot is its own vendor.
std::string VendorOf(const std::string& bundle_id) {
  auto pos = bundle_id.rfind('.');
  return pos == std::string::npos ? bundle_id : bundle_id.substr(0, pos);
}

// Each member the accessors index must appear here, even if empty: they use operator[] on a const
// value, which requires the key to exist.
Dynamic Defaults() {
  return Dynamic{{"osVersion", "18.0"},
                 {"screen", {{"width", 390}, {"height", 844}}},
                 {"vendorIdentifiers", Dynamic::object()},
                 {"privacy", {{"contacts", "notDetermined"}}},
                 {"limitedIds", Dynamic::object()},
                 {"promptAnswers", Dynamic::object()}};
}

// "an object", "a string", ... for messages.
std::string KindOf(const Dynamic& v) {
  switch (v.type()) {
    case Dynamic::value_t::object: return "an object";
    case Dynamic::value_t::array: return "a list";
    case Dynamic::value_t::string: return "a text";
    case Dynamic::value_t::boolean: return "a boolean";
    case Dynamic::value_t::null: return "null";
    // The signed, unsigned and floating-point types all end up here.
    default: return "a number";
  }
}

template <std::size_t N>
bool OneOf(const Dynamic& v, const char* const (&allowed)[N]) {
  // Checked first because get_ref throws when the value is not a string.
  if (!v.is_string()) return false;
  for (const char* a : allowed) {
    if (v.get_ref<const std::string&>() == a) return true;
  }
  return false;
}

template <std::size_t N>
std::string Describe(const char* const (&allowed)[N]) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    // Only the last item is joined with "or", so the three answers read "grant", "deny" or
    // "limit", each in its quotes.
    if (i > 0) out += i + 1 == N ? " or " : ", ";
    out += std::string("\"") + allowed[i] + "\"";
  }
  return out;
}

// Depth of nesting, without recursion.
bool NestedDeeperThan(const Dynamic& root, int limit) {
  // The stack points into root instead of copying its parts, so root must stay unchanged during
  // the walk. The root counts as depth 0, and scalars count as a level too.
  std::vector<std::pair<const Dynamic*, int>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (depth > limit) return true;
    if (v->is_structured()) {
      for (const Dynamic& child : *v) stack.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

// The first member of `json` whose type or value is not what the device
// uses, as a message; absent when every known member is right. Unknown
// members are kept as they are.
std::optional<std::string> CheckMembers(const Dynamic& json) {
  auto wrong = [](const std::string& member, const std::string& want, const Dynamic& got) {
    std::string found = KindOf(got);
    if (got.is_string()) found += " (\"" + got.get<std::string>() + "\")";
    return "member \"" + member + "\" must be " + want + ", not " + found;
  };
  // An object whose every value `ok` accepts.
  auto check_map = [&](const char* name, const std::string& want,
                       const std::function<bool(const Dynamic&)>& ok) -> std::optional<std::string> {
    auto it = json.find(name);
    // An absent member is fine, as the default stays in place.
    if (it == json.end()) return std::nullopt;
    if (!it->is_object()) return wrong(name, "an object", *it);
    for (auto e = it->begin(); e != it->end(); ++e) {
      // The message names the exact entry, such as "privacy.contacts".
      if (!ok(e.value())) return wrong(std::string(name) + "." + e.key(), want, e.value());
    }
    return std::nullopt;
  };

  if (auto it = json.find("osVersion"); it != json.end() && !it->is_string()) {
    return wrong("osVersion", "a text such as \"18.0\"", *it);
  }
  if (auto it = json.find("screen"); it != json.end()) {
    if (!it->is_object()) return wrong("screen", "an object", *it);
    for (const char* side : {"width", "height"}) {
      auto s = it->find(side);
      // The order matters: get<double> throws on a value that is not a number, so is_number must
      // come first. A missing side passes, and its accessor supplies the default.
      if (s != it->end() && (!s->is_number() || s->get<double>() <= 0)) {
        return wrong(std::string("screen.") + side, "a positive number", *s);
      }
    }
  }
  // Null is a valid entry here: it records that the vendor has no identifier, which differs from
  // having no entry yet.
  if (auto m = check_map("vendorIdentifiers", "a text or null",
                         [](const Dynamic& v) { return v.is_string() || v.is_null(); })) {
    return m;
  }
  if (auto m = check_map("privacy", "one of " + Describe(kStatuses),
                         [](const Dynamic& v) { return OneOf(v, kStatuses); })) {
    return m;
  }
  if (auto m = check_map("limitedIds", "a list of texts", [](const Dynamic& v) {
        if (!v.is_array()) return false;
        for (const Dynamic& id : v) {
          if (!id.is_string()) return false;
        }
        return true;
      })) {
    return m;
  }
  if (auto m = check_map("promptAnswers", "one of " + Describe(kAnswers),
                         [](const Dynamic& v) { return OneOf(v, kAnswers); })) {
    return m;
  }
  return std::nullopt;
}

Error InvalidConfig(const std::string& path, const std::string& what) {
  return Error{kDeviceErrorDomain, kDeviceConfigInvalid, path + ": " + what};
}

// One writer of device.json at a time in this process; the device lock
// keeps other processes out.
std::mutex& UpdateMutex() {
  // Allocated and never deleted, so the mutex is still usable by code that runs while static
  // objects are being destroyed.
  static std::mutex* mu = new std::mutex();
  return *mu;
}

}  // namespace

std::vector<std::string> DeviceLayoutEntries() {
  return {kFileName, DeviceLock::kFileName, "Keychain", "AddressBook", "Media", "Containers"};
}

// The id becomes a directory name in ContainerPath, so slashes are refused, and barring a leading
// dot also rules out "." and "..". Letters are compared by ASCII range, so the result does not
// depend on the locale.
bool IsValidBundleIdentifier(const std::string& id) {
  if (id.empty() || id.front() == '.') return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

namespace {
// Null stands for the real file system. It is atomic because it can be read from several threads.
std::atomic<FileSystem*> g_file_system{nullptr};
FileSystem& DeviceFileSystem() {
  FileSystem* fs = g_file_system.load();
  return fs != nullptr ? *fs : RealFileSystem();
}
}  // namespace

// Remembers the previous pointer so that scopes can nest; they must end in reverse order, and the
// file system given must outlive its scope.
DeviceConfig::ScopedFileSystem::ScopedFileSystem(FileSystem& fs)
    : previous_(g_file_system.exchange(&fs)) {}
DeviceConfig::ScopedFileSystem::~ScopedFileSystem() { g_file_system.store(previous_); }

// Creates nothing and takes no lock. A device that does not exist yields the defaults rather than
// an error.
Result<DeviceConfig> DeviceConfig::Read(const std::string& device_dir) {
  return Load(device_dir, /*create=*/false);
}

Result<DeviceConfig> DeviceConfig::Open(const std::string& device_dir) {
  // The lock is already ours, so the layout can be created without acquiring it a second time.
  if (DeviceLock::HeldByThisProcess(DeviceFileSystem(), device_dir)) {
    return Load(device_dir, /*create=*/true);
  }
  // Creating the layout writes: done under the device lock, unless the
  // device exists already and nothing is missing.
  auto lock =
      DeviceLock::Acquire(DeviceFileSystem(), device_dir, "veskora-host (creating the device)");
  if (!lock.ok()) {
    // Another holder need not stop us from using a finished device. A successful Read is not proof
    // of one, since a missing file also reads as the defaults, hence the separate check that
    // device.json exists.
    auto existing = Read(device_dir);
    if (existing.ok() && DeviceFileSystem().Exists(JoinPath(device_dir, kFileName))) {
      return existing;
    }
    return lock.error();
  }
  return Load(device_dir, /*create=*/true);
}

Result<DeviceConfig> DeviceConfig::Load(const std::string& device_dir, bool create) {
  FileSystem& fs = DeviceFileSystem();
  if (create) {
    // The empty entry makes the device directory itself.
    for (const char* sub : {"", "/Keychain", "/AddressBook", "/Media", "/Containers/Data"}) {
      Status s = fs.CreateDirectories(device_dir + sub);
      if (!s.ok()) return s.error();
    }
  }
  // A device that is not there reads as the defaults; something else in its
  // place (a file given as --device) is an error, not an empty device.
  if (auto info = fs.Info(device_dir); info.ok() && info.value().kind != FileKind::kDirectory) {
    return Error{kDeviceErrorDomain, kDeviceConfigInvalid,
                 device_dir + " is " + DescribeKind(info.value().kind) +
                     ", not a device directory"};
  }
  DeviceConfig config;
  config.dir_ = device_dir;
  config.json_ = Defaults();
  const std::string path = JoinPath(device_dir, kFileName);
  auto bytes = fs.ReadFileAtMost(path, kMaxFileBytes);
  if (!bytes.ok()) {
    // Only a file that is not there counts as a fresh device. One that is too large or cannot be
    // read is an error; treating it as absent would let the Save below replace it with defaults.
    if (!IsNoSuchFile(bytes.error())) return InvalidConfig(path, bytes.error().description);
    if (create) {
      Status s = config.Save();
      if (!s.ok()) return s.error();
    }
    return config;
  }
  auto parsed = ParseJson(bytes.value());
  if (!parsed.ok()) return InvalidConfig(path, "not JSON: " + parsed.error().description);
  if (!parsed.value().is_object()) {
    return InvalidConfig(path, "must hold a JSON object, not " + KindOf(parsed.value()));
  }
  if (NestedDeeperThan(parsed.value(), kMaxDepth)) {
    return InvalidConfig(path, "nested deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  if (auto fault = CheckMembers(parsed.value())) return InvalidConfig(path, *fault);
  // Top-level members replace the defaults as they are: a merge patch would
  // drop the null that marks an absent vendor identifier.
  for (auto it = parsed.value().begin(); it != parsed.value().end(); ++it) {
    // The replacement is whole, not member by member: a file with only {"screen": {"width": 400}}
    // loses the default height, and screen_height then supplies 844 itself.
    config.json_[it.key()] = it.value();
  }
  return config;
}

Result<DeviceConfig> DeviceConfig::Update(const std::string& device_dir,
                                          const std::function<void(DeviceConfig&)>& change) {
  // Must come before the question whether this process holds the device lock. Otherwise a second
  // thread could see the first thread's lock, take it for its own and write at the same time. The
  // mutex is not recursive, so change must not call Update.
  std::lock_guard guard(UpdateMutex());
  std::optional<DeviceLock> lock;
  if (!DeviceLock::HeldByThisProcess(DeviceFileSystem(), device_dir)) {
    auto taken =
        DeviceLock::Acquire(DeviceFileSystem(), device_dir, "veskora-host (updating device.json)");
    if (!taken.ok()) return taken.error();
    lock.emplace(std::move(taken.value()));
  }
  // Loaded only once the lock is held, so that changes saved by an earlier writer are kept.
  auto config = Load(device_dir, /*create=*/true);
  if (!config.ok()) return config.error();
  const Dynamic before = config.value().json_;
  change(config.value());
  // An update that changes nothing leaves the file untouched.
  if (config.value().json_ != before) {
    if (Status s = config.value().Save(); !s.ok()) return s.error();
  }
  return config;
}

// Tries a plain read first, so the usual case of a stored identifier needs no lock. The result has
// three outcomes: an error, an identifier, or an empty optional when the vendor is marked as
// having none.
Result<std::optional<std::string>> DeviceConfig::VendorIdentifierFor(
    const std::string& device_dir, const std::string& bundle_id, IdentifierSource* identifiers) {
  auto read = Read(device_dir);
  if (!read.ok()) return read.error();
  if (auto stored = read.value().StoredVendorIdentifier(bundle_id)) return *stored;
  auto updated = Update(device_dir, [&](DeviceConfig& c) {
    // Asked again under the lock, because another writer may have stored an identifier since the
    // read above. Without this the two callers could end up with different ones.
    if (!c.StoredVendorIdentifier(bundle_id)) {
      c.json_["vendorIdentifiers"][VendorOf(bundle_id)] =
          NewIdentifier(identifiers, IdentifierKind::kVendor);
    }
  });
  if (!updated.ok()) return updated.error();
  // The outer optional is certain to be set here, as the change above either found an entry or
  // added one.
  return *updated.value().StoredVendorIdentifier(bundle_id);
}

Status DeviceConfig::Save() const {
  // Read takes no lock, so the file must be replaced in one step for readers not to meet a
  // half-written one.
  return DeviceFileSystem().WriteFileAtomically(JoinPath(dir_, kFileName), json_.dump(2) + "\n");
}

// value() falls back only when the key is missing and throws on a wrong type, which CheckMembers
// has ruled out for loaded files.
std::string DeviceConfig::os_version() const { return json_.value("osVersion", "18.0"); }
void DeviceConfig::set_os_version(const std::string& v) { json_["osVersion"] = v; }
int DeviceConfig::os_major_version() const {
  const std::string v = os_version();
  char* end = nullptr;
  // strtol stops at the first character that is not part of the number, so "17.4" gives 17. Text
  // without leading digits, zero, negative numbers and values above 1000 all give 18; an
  // overflowing number is clamped by strtol and falls in the last group.
  const long major = std::strtol(v.c_str(), &end, 10);
  return end == v.c_str() || major <= 0 || major > 1000 ? 18 : static_cast<int>(major);
}

double DeviceConfig::screen_width() const { return json_["screen"].value("width", 390.0); }
double DeviceConfig::screen_height() const { return json_["screen"].value("height", 844.0); }

// The outer optional tells whether the vendor has an entry, the inner one whether that entry holds
// an identifier. A stored null therefore gives a set outer and an empty inner optional.
std::optional<std::optional<std::string>> DeviceConfig::StoredVendorIdentifier(
    const std::string& bundle_id) const {
  const Dynamic& ids = json_["vendorIdentifiers"];
  auto it = ids.find(VendorOf(bundle_id));
  if (it == ids.end()) return std::nullopt;
  if (it->is_string()) return std::optional<std::string>(it->get<std::string>());
  return std::optional<std::string>();
}

// Stores a null, which VendorIdentifierFor returns as "none" without making a new identifier.
void DeviceConfig::SetVendorIdentifierNone(const std::string& bundle_id) {
  json_["vendorIdentifiers"][VendorOf(bundle_id)] = nullptr;
}

// Removes the entry altogether, so the next VendorIdentifierFor makes a new identifier, for every
// application of the same vendor.
void DeviceConfig::ResetVendorIdentifier(const std::string& bundle_id) {
  json_["vendorIdentifiers"].erase(VendorOf(bundle_id));
}

std::string DeviceConfig::privacy(const std::string& service) const {
  const Dynamic& p = json_["privacy"];
  return p.contains(service) && p[service].is_string() ? p[service].get<std::string>()
                                                       : "notDetermined";
}
// status must be one of kStatuses: it is not checked here, and Load refuses a saved file that
// holds anything else.
void DeviceConfig::set_privacy(const std::string& service, const std::string& status) {
  json_["privacy"][service] = status;
}

std::vector<std::string> DeviceConfig::limited_ids(const std::string& service) const {
  std::vector<std::string> out;
  const Dynamic& l = json_["limitedIds"];
  if (l.contains(service) && l[service].is_array()) {
    for (const auto& v : l[service]) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
  }
  return out;
}
void DeviceConfig::set_limited_ids(const std::string& service,
                                   const std::vector<std::string>& ids) {
  // Replaces the whole list; an empty vector is stored as an empty array and the entry stays.
  json_["limitedIds"][service] = ids;
}

std::optional<std::string> DeviceConfig::prompt_answer(const std::string& service) const {
  const Dynamic& a = json_["promptAnswers"];
  if (a.contains(service) && a[service].is_string()) return a[service].get<std::string>();
  return std::nullopt;
}
void DeviceConfig::set_prompt_answer(const std::string& service,
                                     const std::optional<std::string>& answer) {
  if (answer) {
    json_["promptAnswers"][service] = *answer;
  } else {
    // No answer means no entry, since null is not among the values Load accepts here.
    json_["promptAnswers"].erase(service);
  }
}

// Only builds the path. Load creates the tree down to Containers/Data, not the application's own
// directory.
std::string DeviceConfig::ContainerPath(const std::string& bundle_id) const {
  return dir_ + "/Containers/Data/" + bundle_id;
}

}  // namespace vk
