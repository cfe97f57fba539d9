// The recording's page (index.html in the pictures' directory): a grid of
// the pictures, each at a readable size (a link to the full picture) with
// its number, host time and a one-line caption, and beside it the timeline
// of what happened since the picture before: the person's actions, the
// script's output and the host's log lines. The page's layout is the
// template page.html, built into the program.
#pragma once

#include <string>
#include <vector>

namespace vk::device {

// One line of the timeline.
struct TimelineEntry {
  enum class Kind { kAction, kOutput, kLog, kProblem };
  Kind kind = Kind::kLog;
  double time = 0;  // host seconds since the launch
  std::string text;
};

struct PageStep {
  int number = 0;
  std::string kind;     // the change's kind word ("alert")
  std::string file;     // the picture showing this step
  int earlier = 0;      // the step whose picture it is, when not its own; 0: its own
  double time = 0;
  std::string caption;  // one line
  std::vector<TimelineEntry> before;
  std::size_t omitted_before = 0;  // entries left out before it
};

struct PageContent {
  std::string application;
  double width = 390, height = 844;  // the screen, in points
  std::vector<PageStep> steps;
  std::vector<TimelineEntry> after;  // since the last picture
  std::size_t omitted_after = 0;
};

std::string RenderPage(const PageContent& content);

// "3.000 s"
std::string FormatSeconds(double seconds);

// Appends `text` escaped for HTML, as valid UTF-8 (a byte that starts no
// well-formed sequence becomes U+FFFD).
void AppendEscaped(std::string& out, std::string_view text);

}  // namespace vk::device
