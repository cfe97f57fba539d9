/*
 * Opens application packages, finds their resources and converts property lists to and from
 * Dynamic with libplist. Reading loads the whole file, lets the library build a node tree and
 * copies that tree into a Dynamic; writing builds a tree from the Dynamic, turns it into XML and
 * writes the file atomically. Bundle::Open uses the reading half for Info.plist and keeps the
 * result for BundleIdentifier. Dates and data become strings on reading, so writing a value back
 * stores them as strings.
 */
#include "platform/foundation/bundle.h"

#include <openssl/evp.h>
#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>

#include "platform/foundation/file_system.h"

namespace vk {
namespace {

// Seconds from the Unix epoch to the plist epoch, 2001-01-01T00:00:00Z.
constexpr std::int64_t kPlistEpoch = 978307200;

// plist_t is a plain void pointer, so the owning pointer needs this deleter. Freeing a root frees
// all the nodes below it.
struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// "/a/Info.plist" gives "Info.plist"; a path without a slash comes back whole.
std::string FileName(const std::string& path) {
  auto pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Takes over a string that the library allocated with malloc: copies it, then frees it. Null gives
// an empty string.
std::string TakeCString(char* s) {
  std::string out = s != nullptr ? s : "";
  std::free(s);
  return out;
}

// Every started group of three bytes takes four characters: 4 bytes make (4 + 2) / 3 = 2 groups,
// so 8 characters with padding.
std::string Base64(const char* data, std::uint64_t length) {
  std::string out(4 * ((length + 2) / 3), '\0');
  // EVP_EncodeBlock also writes a terminating NUL after its output, which falls on the string's
  // own terminator and so needs no extra room.
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data), static_cast<int>(length));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// ISO 8601 in UTC, with fractions of a second only when there are some.
std::string IsoDate(std::int32_t sec, std::int32_t usec) {
  // The sum is taken in 64 bits because kPlistEpoch is. A `sec` of 86400 gives
  // 2001-01-02T00:00:00Z, and negative values give dates before 2001.
  std::time_t t = static_cast<std::time_t>(kPlistEpoch + sec);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (usec > 0) {
    char frac[16];
    // Padded to six digits, so 5000 microseconds become ".005000" and not ".5000".
    std::snprintf(frac, sizeof frac, ".%06d", static_cast<int>(usec));
    out += frac;
  }
  return out + "Z";
}

// Copies a node and everything below it, so the result does not depend on the tree's lifetime. A
// node type not handled here becomes null.
Dynamic ToDynamic(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return b != 0;
    }
    case PLIST_UINT: {
      // The library keeps every integer as 64 bits; negative numbers come
      // back in two's complement.
      std::uint64_t u = 0;
      plist_get_uint_val(node, &u);
      return static_cast<std::int64_t>(u);
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return d;
    }
    case PLIST_STRING:
    case PLIST_KEY: {
      char* s = nullptr;
      plist_get_string_val(node, &s);
      return TakeCString(s);
    }
    case PLIST_DATE: {
      std::int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      return IsoDate(sec, usec);
    }
    case PLIST_DATA: {
      std::uint64_t length = 0;
      // The bytes still belong to the node; Base64 copies them, so they are not freed here.
      const char* data = plist_get_data_ptr(node, &length);
      return Base64(data, length);
    }
    case PLIST_UID: {
      std::uint64_t u = 0;
      plist_get_uid_val(node, &u);
      return u;
    }
    case PLIST_ARRAY: {
      Dynamic out = Dynamic::array();
      const std::uint32_t n = plist_array_get_size(node);
      for (std::uint32_t i = 0; i < n; ++i) out.push_back(ToDynamic(plist_array_get_item(node, i)));
      return out;
    }
    case PLIST_DICT: {
      Dynamic out = Dynamic::object();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &key, &value);
        // A null value marks the end of the dictionary. The key is normally null then as well, and
        // freeing null does nothing.
        if (value == nullptr) {
          std::free(key);
          break;
        }
        std::string k = TakeCString(key);
        out[k] = ToDynamic(value);
      }
      // The library allocates the iterator and leaves it to the caller to free.
      std::free(it);
      return out;
    }
    case PLIST_NONE:
      break;
  }
  return nullptr;
}

// Builds a plist node; values a plist cannot hold (null) fail.
plist_t FromDynamic(const Dynamic& v) {
  switch (v.type()) {
    case Dynamic::value_t::boolean:
      return plist_new_bool(v.get<bool>() ? 1 : 0);
    case Dynamic::value_t::number_integer:
      return plist_new_uint(static_cast<std::uint64_t>(v.get<std::int64_t>()));
    case Dynamic::value_t::number_unsigned:
      return plist_new_uint(v.get<std::uint64_t>());
    case Dynamic::value_t::number_float:
      return plist_new_real(v.get<double>());
    case Dynamic::value_t::string:
      return plist_new_string(v.get_ref<const std::string&>().c_str());
    case Dynamic::value_t::binary: {
      const auto& b = v.get_binary();
      return plist_new_data(reinterpret_cast<const char*>(b.data()), b.size());
    }
    case Dynamic::value_t::array: {
      // Owns the unfinished array, so an early return frees it together with the children already
      // added. Appending hands a child over to the array, which is why children have no owner of
      // their own.
      PlistPtr out(plist_new_array());
      for (const auto& item : v) {
        plist_t child = FromDynamic(item);
        if (child == nullptr) return nullptr;
        plist_array_append_item(out.get(), child);
      }
      return out.release();
    }
    case Dynamic::value_t::object: {
      PlistPtr out(plist_new_dict());
      for (const auto& [key, item] : v.items()) {
        plist_t child = FromDynamic(item);
        // One null at any depth makes the whole conversion fail, because each level passes it up.
        if (child == nullptr) return nullptr;
        plist_dict_set_item(out.get(), key.c_str(), child);
      }
      return out.release();
    }
    case Dynamic::value_t::null:
    case Dynamic::value_t::discarded:
      break;
  }
  return nullptr;
}

}  // namespace

Result<Bundle> Bundle::Open(const std::string& path) {
  // Trailing slashes are dropped so that "App.app/" and "App.app" give the same path and FileName
  // does not come out empty in the error below; a lone "/" is kept.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (!RealFileSystem().IsDirectory(p)) {
    return Error{kCocoaErrorDomain, 4,
                 "The application package \u201c" + FileName(p) +
                     "\u201d doesn\u2019t exist or is not a directory."};
  }
  Bundle bundle;
  bundle.path_ = p;
  auto info = ReadPlist(JoinPath(p, "Info.plist"));
  // A missing or malformed Info.plist does not stop the package from opening. BundleIdentifier
  // then returns an empty string.
  if (info.ok() && info.value().is_object()) bundle.info_ = std::move(info.value());
  return bundle;
}

std::string Bundle::BundleIdentifier() const {
  auto it = info_.find("CFBundleIdentifier");
  return it != info_.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> Bundle::PathForResource(const std::string& name,
                                                   const std::string& ext) const {
  // Keeps the lookup to direct children of the package: a slash or ".." would lead elsewhere, and
  // a NUL would cut the path short in system calls.
  auto bad = [](const std::string& s) {
    return s == "." || s == ".." || s.find('/') != std::string::npos ||
           s.find('\0') != std::string::npos;
  };
  if (name.empty() || bad(name) || bad(ext)) return std::nullopt;
  // "GoogleService-Info" with "plist" gives "GoogleService-Info.plist"; an empty extension adds no
  // dot.
  const std::string file = ext.empty() ? name : name + "." + ext;
  const std::string full = JoinPath(path_, file);
  if (!RealFileSystem().Exists(full) || RealFileSystem().IsDirectory(full)) return std::nullopt;
  return full;
}

Result<Dynamic> ReadPlist(const std::string& path, const FileSystem& fs) {
  auto bytes = fs.ReadFile(path);
  if (!bytes.ok()) return bytes.error();
  const std::string& data = bytes.value();
  plist_t root = nullptr;
  // The parser takes a 32-bit length, so a larger file is refused here and not cut short by the
  // cast. Such a file and an empty one leave `root` null and get the format error below.
  if (!data.empty() && data.size() <= std::numeric_limits<std::uint32_t>::max()) {
    plist_from_memory(data.data(), static_cast<std::uint32_t>(data.size()), &root);
  }
  if (root == nullptr) {
    return Error{kCocoaErrorDomain, 3840,
                 "The data couldn\u2019t be read because it isn\u2019t in the correct format. (\u201c" +
                     FileName(path) + "\u201d is not a property list.)"};
  }
  // Frees the tree on return, after ToDynamic has copied everything out of it.
  PlistPtr owner(root);
  return ToDynamic(root);
}

Status WritePlist(const std::string& path, const Dynamic& value, FileSystem& fs) {
  PlistPtr root(FromDynamic(value));
  if (root == nullptr) {
    return Error{kCocoaErrorDomain, 3852,
                 "The property list \u201c" + FileName(path) +
                     "\u201d couldn\u2019t be written because it holds a null value."};
  }
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(root.get(), &xml, &length);
  if (xml == nullptr) {
    return Error{kCocoaErrorDomain, 3852,
                 "The property list \u201c" + FileName(path) + "\u201d couldn\u2019t be written."};
  }
  std::string text(xml, length);
  // The buffer comes from the library and has to go back through its own free function; `text`
  // already holds a copy.
  plist_to_xml_free(xml);
  return fs.WriteFileAtomically(path, text);
}

}  // namespace vk
