/*
 * Splits a flow file's text into its set-up values and its actions. ParseFlowSetup reads line by
 * line, checks each value and records the numbers of the set-up lines; ActionsOf then blanks those
 * lines. Both must be given the same text, because the line numbers are the only link between
 * them. Paths are not looked up here, so a wrong one is not noticed at this stage.
 */
#include "device/test_runner/flow_setup.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace vk::device::test_runner {
namespace {

// A word added here also needs its own branch in ParseFlowSetup, where the final else takes
// whatever is left as start-time.
constexpr std::array<std::string_view, 6> kSetupWords = {"package",    "contacts", "privacy",
                                                         "os-version", "seed",     "start-time"};
constexpr std::array<std::string_view, 5> kPrivacyVerbs = {"grant", "deny", "restrict", "limit",
                                                           "reset"};

std::string_view Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool IsSetupWord(std::string_view word) {
  return std::find(kSetupWords.begin(), kSetupWords.end(), word) != kSetupWords.end();
}

bool IsDigits(std::string_view s) {
  // An empty string is refused explicitly, since all_of is true for an empty range.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "X.Y": two numbers, the first not 0.
bool IsOsVersion(std::string_view s) {
  // Splitting at the first dot leaves "0.1" as the minor part of "18.0.1", which is not all
  // digits, so a third number is refused. "0.1" and "00.5" fail on the major part.
  const auto dot = s.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view major = s.substr(0, dot), minor = s.substr(dot + 1);
  return IsDigits(major) && IsDigits(minor) && major.find_first_not_of('0') != std::string_view::npos;
}

}  // namespace

Result<FlowSetup> ParseFlowSetup(std::string_view text, const std::string& file) {
  FlowSetup setup;
  // True until the first action. The loop still runs to the end of the text after that, so that a
  // late set-up line is reported instead of being passed on as an action.
  bool in_head = true;
  int number = 0;
  std::size_t start = 0;
  // With <=, text that ends in a newline gets one more, empty line, which is skipped as blank. At
  // the last line `start` becomes size + 1, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = Trim(text.substr(start, end - start));
    start = end + 1;
    ++number;
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.find_first_of(" \t");
    const std::string_view word = line.substr(0, space);
    // Without the npos test, a bare "package" would compute npos + 1, which is 0, and take the
    // whole line as its value.
    const std::string_view value =
        space == std::string_view::npos ? std::string_view() : Trim(line.substr(space + 1));
    auto fail = [&](const std::string& message) -> Result<FlowSetup> {
      return Error{kFlowErrorDomain, 1, file + ":" + std::to_string(number) + ": " + message};
    };
    if (!IsSetupWord(word)) {
      in_head = false;
      continue;
    }
    const std::string name(word);
    if (!in_head) {
      return fail("\"" + name +
                  "\" sets up the run and must come before the first action of the flow");
    }
    // Generic because the slots hold different types. Each branch checks its value before calling
    // this, so a second line with a bad value is reported for the value, not as a repeat.
    auto once = [&](auto& slot, auto value_of) -> std::optional<Error> {
      if (slot.has_value()) {
        return Error{kFlowErrorDomain, 1,
                     file + ":" + std::to_string(number) + ": \"" + name + "\" is given twice"};
      }
      slot = value_of;
      return std::nullopt;
    };
    std::optional<Error> twice;
    if (name == "package" || name == "contacts") {
      if (value.empty()) return fail(name + " needs a " + (name == "package" ? "directory" : "file"));
      twice = once(name == "package" ? setup.package : setup.contacts, std::string(value));
    } else if (name == "privacy") {
      const auto sp = value.find_first_of(" \t");
      // Without a blank, substr(0, npos) takes the whole value as the service and the verb stays
      // empty, so "privacy contacts" is refused.
      const std::string_view service = value.substr(0, sp);
      const std::string_view verb =
          sp == std::string_view::npos ? std::string_view() : Trim(value.substr(sp + 1));
      if (service != "contacts" ||
          std::find(kPrivacyVerbs.begin(), kPrivacyVerbs.end(), verb) == kPrivacyVerbs.end()) {
        return fail("privacy takes \"contacts\" and one of grant, deny, restrict, limit or reset, "
                    "got \"" + std::string(value) + "\"");
      }
      twice = once(setup.privacy, std::string(verb));
    } else if (name == "os-version") {
      if (!IsOsVersion(value)) {
        return fail("os-version takes X.Y (18.0), got \"" + std::string(value) + "\"");
      }
      twice = once(setup.os_version, std::string(value));
    } else if (name == "seed") {
      std::uint64_t seed = 0;
      const auto [end_ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), seed);
      // IsDigits refuses signs, blanks and an empty value; `ec` catches what is all digits but too
      // large, such as 18446744073709551616.
      if (!IsDigits(value) || ec != std::errc() || end_ptr != value.data() + value.size()) {
        return fail("seed takes a whole number from 0 to 18446744073709551615, got \"" +
                    std::string(value) + "\"");
      }
      twice = once(setup.seed, seed);
    } else {  // start-time
      // Requiring a leading digit keeps an option such as "--help" from being taken as a time. The
      // rest of the format is not checked here.
      if (value.empty() || value.find_first_of(" \t") != std::string_view::npos ||
          value[0] < '0' || value[0] > '9') {
        return fail("start-time takes one ISO-8601 time (2024-01-31T09:00:00Z), got \"" +
                    std::string(value) + "\"");
      }
      twice = once(setup.start_time, std::string(value));
    }
    if (twice) return *twice;
    setup.setup_lines.push_back(number);
  }
  return setup;
}

std::string ActionsOf(std::string_view text, const FlowSetup& setup) {
  std::string out;
  out.reserve(text.size());
  int number = 0;
  std::size_t start = 0;
  // The recorded numbers ascend, so one iterator moving forward with the lines is enough.
  auto next = setup.setup_lines.begin();
  // Unlike the parser's loop this one uses <, and it adds a newline only where the text had one,
  // so a last line without a newline stays that way.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    ++number;
    if (next != setup.setup_lines.end() && *next == number) {
      ++next;
    } else {
      out.append(text.substr(start, end - start));
    }
    if (!last) out.push_back('\n');
    start = end + 1;
  }
  return out;
}

}  // namespace vk::device::test_runner
