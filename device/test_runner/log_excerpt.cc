/*
 * Cuts a launch's files and log down to what is worth showing for a failed flow. ReadTail fetches
 * the end of a file, FailureEntries keeps the last failure entries of a log, and ReplaceAll and
 * Indented shape text for printing. The functions keep no results between calls and do not call
 * each other.
 */
#include "device/test_runner/log_excerpt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <regex>
#include <vector>

namespace vk::device::test_runner {
namespace {

// The most error entries of a log shown for a failed flow (the last ones),
// and the most lines of each.
constexpr std::size_t kShownEntries = 8;
constexpr std::size_t kShownEntryLines = 40;

}  // namespace

std::string ReadTail(const std::string& path, std::size_t max) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging; the S_ISREG test below then
  // turns it away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st;
  std::string out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::size_t>(st.st_size);
    const std::size_t from = size > max ? size - max : 0;
    out.resize(size - from);
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(from + got));
      if (n < 0 && errno == EINTR) continue;
      // Zero here means that the file shrank after fstat; the resize below drops the part of the
      // buffer that was not filled.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    if (from > 0) {
      // The cut may fall inside a UTF-8 character, so its leftover continuation bytes (10xxxxxx)
      // go too: 1000 bytes with `max` 300 and two such bytes are reported as 702 left out.
      std::size_t cut = 0;
      while (cut < out.size() && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) ++cut;
      out = "(the first " + std::to_string(from + cut) + " bytes are left out)\n" + out.substr(cut);
    }
  }
  ::close(fd);
  return out;
}

std::string FailureEntries(const std::string& log) {
  static const std::regex kEntryStart(
      R"(^(veskora-host: |[A-Za-z][A-Za-z0-9_.-]* (trace|info|warning|error|fatal): ))");
  static const std::regex kFailureStart(R"(^(veskora-host: |[A-Za-z][A-Za-z0-9_.-]* (error|fatal): ))");
  std::deque<std::vector<std::string>> entries;
  bool in_failure = false;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    start = end + 1;
    // An entry at any level ends the one before it, so lines that follow an info entry are not
    // taken for part of an earlier error.
    if (std::regex_search(line, kEntryStart)) {
      in_failure = std::regex_search(line, kFailureStart);
      if (in_failure) {
        entries.push_back({std::move(line)});
        if (entries.size() > kShownEntries) entries.pop_front();
      }
    } else if (in_failure && !entries.empty()) {
      // The 41st line becomes "..." and brings the size to 41, so neither branch takes the lines
      // after it.
      if (entries.back().size() < kShownEntryLines) entries.back().push_back(std::move(line));
      else if (entries.back().size() == kShownEntryLines) entries.back().push_back("...");
    }
  }
  std::string out;
  for (const auto& entry : entries) {
    for (const std::string& l : entry) out += l + "\n";
  }
  return out;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  // Stepping past `to` leaves the inserted text unsearched, so replacing "a" with "aa" ends.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
}

std::string Indented(const std::string& text, const std::string& indent) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out += indent + text.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return out;
}

}  // namespace vk::device::test_runner
