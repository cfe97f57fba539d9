#include "platform/foundation/device_config.h"

#include <sys/random.h>

#include <cstdio>

#include "platform/foundation/file_system.h"

namespace vk {
namespace {

std::string VendorOf(const std::string& bundle_id) {
  auto pos = bundle_id.rfind('.');
  return pos == std::string::npos ? bundle_id : bundle_id.substr(0, pos);
}

Dynamic Defaults() {
  return Dynamic{{"osVersion", "18.0"},
                 {"screen", {{"width", 390}, {"height", 844}}},
                 {"vendorIdentifiers", Dynamic::object()},
                 {"privacy", {{"contacts", "notDetermined"}}},
                 {"limitedIds", Dynamic::object()},
                 {"promptAnswers", Dynamic::object()}};
}

}  // namespace

std::string NewUuidString() {
  // The kernel's random source: cheap, needs no library set-up.
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  char out[37];
  std::snprintf(out, sizeof out,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
  return out;
}

Result<DeviceConfig> DeviceConfig::Open(const std::string& device_dir) {
  FileSystem& fs = RealFileSystem();
  for (const char* sub : {"", "/Keychain", "/AddressBook", "/Media", "/Containers/Data"}) {
    Status s = fs.CreateDirectories(device_dir + sub);
    if (!s.ok()) return s.error();
  }
  DeviceConfig config;
  config.dir_ = device_dir;
  config.json_ = Defaults();
  const std::string path = device_dir + "/device.json";
  if (fs.Exists(path)) {
    auto bytes = fs.ReadFile(path);
    if (!bytes.ok()) return bytes.error();
    auto parsed = ParseJson(bytes.value());
    if (!parsed.ok() || !parsed.value().is_object()) {
      return Error{kCocoaErrorDomain, 3840, "device.json is not a JSON object: " + path};
    }
    // Top-level members replace the defaults as they are: a merge patch would
    // drop the null that marks an absent vendor identifier.
    for (auto it = parsed.value().begin(); it != parsed.value().end(); ++it) {
      config.json_[it.key()] = it.value();
    }
  } else {
    Status s = config.Save();
    if (!s.ok()) return s.error();
  }
  return config;
}

Status DeviceConfig::Save() const {
  return RealFileSystem().WriteFileAtomically(dir_ + "/device.json", json_.dump(2) + "\n");
}

std::string DeviceConfig::os_version() const { return json_.value("osVersion", "18.0"); }
void DeviceConfig::set_os_version(const std::string& v) { json_["osVersion"] = v; }
int DeviceConfig::os_major_version() const {
  try {
    return std::stoi(os_version());
  } catch (...) {
    return 18;
  }
}

double DeviceConfig::screen_width() const { return json_["screen"].value("width", 390.0); }
double DeviceConfig::screen_height() const { return json_["screen"].value("height", 844.0); }

std::optional<std::string> DeviceConfig::VendorIdentifier(const std::string& bundle_id) {
  Dynamic& ids = json_["vendorIdentifiers"];
  const std::string vendor = VendorOf(bundle_id);
  if (ids.contains(vendor)) {
    if (ids[vendor].is_string()) return ids[vendor].get<std::string>();
    return std::nullopt;
  }
  ids[vendor] = NewUuidString();
  (void)Save();
  return ids[vendor].get<std::string>();
}

void DeviceConfig::SetVendorIdentifierNone(const std::string& bundle_id) {
  json_["vendorIdentifiers"][VendorOf(bundle_id)] = nullptr;
}

void DeviceConfig::ResetVendorIdentifier(const std::string& bundle_id) {
  json_["vendorIdentifiers"].erase(VendorOf(bundle_id));
}

std::string DeviceConfig::privacy(const std::string& service) const {
  const Dynamic& p = json_["privacy"];
  return p.contains(service) && p[service].is_string() ? p[service].get<std::string>()
                                                       : "notDetermined";
}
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
    json_["promptAnswers"].erase(service);
  }
}

std::string DeviceConfig::ContainerPath(const std::string& bundle_id) const {
  return dir_ + "/Containers/Data/" + bundle_id;
}

}  // namespace vk
