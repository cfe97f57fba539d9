// The head of a flow file: the set-up lines before its first action, which
// say how the flow's fresh device is prepared and how the application is
// launched on it.
//
//   package DIR                      the application package (relative to
//                                    the flow file's directory)
//   contacts FILE                    imported into the device before the launch
//   privacy contacts grant|deny|restrict|limit|reset
//   os-version X.Y                   the OS version the device reports
//   seed N                           launch --seed N
//   start-time ISO-8601              launch --start-time
//
// Blank lines and lines starting with '#' may come between them. The first
// other line is the first action; a set-up line after it is an error, as is
// a set-up line given twice. Values run to the end of the line (a path may
// hold spaces); surrounding white space and a carriage return are dropped.
//
// Pure functions: no I/O, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/status.h"

namespace vk::device::test_runner {

inline constexpr const char* kFlowErrorDomain = "VeskoraFlowErrorDomain";

struct FlowSetup {
  std::optional<std::string> package;     // as written
  std::optional<std::string> contacts;    // as written
  std::optional<std::string> privacy;     // grant, deny, restrict, limit or reset
  std::optional<std::string> os_version;  // X.Y
  std::optional<std::uint64_t> seed;
  std::optional<std::string> start_time;  // as written; the launch checks it
  // The 1-based numbers of the set-up lines.
  std::vector<int> setup_lines;
};

// Reads the set-up lines at the head of `text`. An error names `file` and
// the line ("add.flow:3: privacy takes contacts and one of ...").
Result<FlowSetup> ParseFlowSetup(std::string_view text, const std::string& file);

// `text` with its set-up lines replaced by empty lines, so that the user's
// actions keep their line numbers: what the launch is given as the user's
// actions.
std::string ActionsOf(std::string_view text, const FlowSetup& setup);

}  // namespace vk::device::test_runner
