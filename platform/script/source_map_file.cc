/*
 * Finds the map a script points to and returns its text as one string, or an error naming the
 * reason. FindSourceMappingUrl scans the end of the source for the comment; its result is what
 * ReadSourceMap expects as `url`. ReadSourceMap then branches on the scheme: data URLs are decoded
 * in memory by ReadDataUrl, other schemes are refused, and a relative URL becomes a path that must
 * pass a series of checks before the file is read. No state is kept between calls.
 */
#include "platform/script/source_map_file.h"

#include <cctype>

#include "platform/script/web_codecs.h"

namespace vk::script {
namespace {

Error MapError(std::string description) { return Error{"SourceMap", 1, std::move(description)}; }

// The -1 for a non-digit lets PercentDecode test both characters before it combines them.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded; a '%' not followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string, so a trailing "%4" is copied unchanged. "%20" gives
    // 2 * 16 + 0 = 32, a space.
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A URL scheme at the start of `url` ("data", "https"), lower-cased; empty
// when `url` is relative.
std::string SchemeOf(std::string_view url) {
  std::size_t i = 0;
  while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' ||
                            url[i] == '-' || url[i] == '.')) {
    ++i;
  }
  // A relative name ends the scan without a colon: "maps/a.map" stops at the slash and "main.map"
  // runs to the end, so both give an empty scheme.
  if (i == 0 || i >= url.size() || url[i] != ':' || !std::isalpha(static_cast<unsigned char>(url[0]))) {
    return "";
  }
  std::string scheme(url.substr(0, i));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

// The caller has already matched the scheme, so `url` starts with the five characters "data:" in
// some letter case and the comma can't come before index 5.
Result<std::string> ReadDataUrl(std::string_view url) {
  const std::size_t comma = url.find(',');
  if (comma == std::string_view::npos) return MapError("the data URL has no comma");
  std::string_view meta = url.substr(5, comma - 5);  // after "data:"
  std::string_view data = url.substr(comma + 1);
  bool base64 = false;
  // Seven is the length of ";base64". The marker counts only as the last part of the metadata,
  // after type and charset.
  if (meta.size() >= 7) {
    std::string tail(meta.substr(meta.size() - 7));
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    base64 = tail == ";base64";
  }
  const std::string text = PercentDecode(data);
  if (!base64) return text;
  // Four base64 characters carry three bytes, so the cap is 67108864 / 3 * 4 + 4 = 89478488
  // characters. Checking here avoids widening and decoding an oversized text.
  if (text.size() > kMaxSourceMapBytes / 3 * 4 + 4) return MapError("the inline source map is too large");
  // The decoder takes UTF-16 units. A byte above 0x7F becomes a unit outside ASCII, which
  // DecodeBase64 refuses.
  const Utf16String chars(text.begin(), text.end());
  std::optional<Utf16String> bytes = DecodeBase64(chars);
  if (!bytes) return MapError("the data URL is not valid base64");
  std::string out(bytes->size(), '\0');
  for (std::size_t i = 0; i < bytes->size(); ++i) out[i] = static_cast<char>((*bytes)[i]);
  return out;
}

}  // namespace

std::optional<std::string> FindSourceMappingUrl(std::string_view source) {
  // The comment follows the code: only the last lines are looked at, from the
  // end, past blank lines and other line comments, so a bundle without one
  // costs nothing to search.
  constexpr int kLinesLooked = 16;
  std::size_t end = source.size();
  // Blank lines use up the budget of lines too.
  for (int lines = 0; lines < kLinesLooked && end > 0; ++lines) {
    // `end` is exclusive and is moved onto the newline found, so the next pass sees the line
    // before it. For a source ending in a newline the first line is empty and is skipped.
    const std::size_t newline = source.rfind('\n', end - 1);
    const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
    std::string_view line = source.substr(start, end - start);
    end = newline == std::string_view::npos ? 0 : newline;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) {
      line.remove_prefix(1);
    }
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    if (line.substr(0, 2) != "//") return std::nullopt;  // code: no comment after it
    for (std::string_view lead : {"//# sourceMappingURL=", "//@ sourceMappingURL="}) {
      if (line.substr(0, lead.size()) != lead) continue;
      std::string_view value = line.substr(lead.size());
      value = value.substr(0, value.find_first_of(" \t"));
      // An empty last mapping comment ends the search; an earlier comment is not used instead.
      if (value.empty()) return std::nullopt;
      return std::string(value);
    }
  }
  return std::nullopt;
}

Result<std::string> ReadSourceMap(const FileSystem& fs, std::string_view url,
                                  const std::string& script_path, const std::string& package_root) {
  const std::string scheme = SchemeOf(url);
  if (scheme == "data") return ReadDataUrl(url);
  if (!scheme.empty()) {
    return MapError("a source map is read from the package or a data URL, not from " + scheme + ":");
  }
  // The query and fragment are cut before decoding, so an escaped %3F or %23 remains part of the
  // file name.
  std::string_view path_part = url.substr(0, url.find_first_of("?#"));
  const std::string relative = PercentDecode(path_part);
  if (relative.empty()) return MapError("the source map URL names no file");
  // Tested on the decoded text, so "%2Fetc" is refused like "/etc".
  if (relative.front() == '/') return MapError("a source map path must be relative to the script");
  if (relative.find('\0') != std::string::npos) return MapError("the source map path holds a NUL");
  if (package_root.empty()) return MapError("there is no package to read the source map from");
  const std::size_t slash = script_path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : script_path.substr(0, slash);
  const std::string path = JoinPath(dir, relative);
  // Links are resolved before the containment check, and the read below uses that same resolved
  // path. Checking the unresolved path would let a link inside the package lead out of it.
  Result<std::string> resolved = fs.ResolvePath(path);
  if (!resolved.ok()) return MapError("cannot read " + path + ": " + resolved.error().description);
  if (!ResolvesInside(fs, resolved.value(), package_root)) {
    return MapError(path + " is outside the application package");
  }
  Result<std::string> text = fs.ReadFileAtMost(resolved.value(), kMaxSourceMapBytes);
  if (!text.ok()) return MapError("cannot read " + path + ": " + text.error().description);
  return text;
}

}  // namespace vk::script
