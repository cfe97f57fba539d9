/*
 * Renders a recording's steps and timeline as one HTML page. RenderPage fills named blocks of a
 * template that is parsed once, builds the repeated parts first and then inserts them into the
 * page. Fill inserts values unchanged, so free text such as captions, file names and log lines has
 * to pass through Escaped beforehand.
 */
#include "device/pictures/page.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <string_view>

namespace vk::device {

extern const char* const kPageTemplate;

namespace {

// How wide a picture is shown on the page, in CSS pixels: a third of the
// full picture (drawn at twice the points), readable, and two or three
// pictures to a screen.
constexpr double kThumbnailWidth = 270;

// The template: the page itself, then named blocks
// (<!--block:NAME-->...<!--/block:NAME-->) for its repeated parts. Each
// {{key}} is replaced by a value that is already HTML.
struct Template {
  std::string page;
  std::map<std::string, std::string, std::less<>> blocks;
};

// Parsed on first use and never freed, so references to it stay valid until the process ends. The
// page is the text before the first block marker; text between blocks is dropped.
const Template& PageTemplate() {
  static const Template* const kParsed = [] {
    auto* t = new Template;
    std::string_view text = kPageTemplate;
    const auto first = text.find("<!--block:");
    t->page = std::string(text.substr(0, first));
    for (auto at = first; at != std::string_view::npos;) {
      // 10 is the length of "<!--block:" and the 3 below that of "-->". A block needs a closing
      // marker with the same name. The search resumes at that marker, so a block nested inside
      // another would remain plain text of the outer one.
      const auto name_start = at + 10;
      const auto name_end = text.find("-->", name_start);
      const std::string name(text.substr(name_start, name_end - name_start));
      const std::string close = "<!--/block:" + name + "-->";
      const auto end = text.find(close, name_end);
      t->blocks[name] = std::string(text.substr(name_end + 3, end - name_end - 3));
      at = text.find("<!--block:", end);
    }
    return t;
  }();
  return *kParsed;
}

// An unknown key is replaced by nothing. Inserted values are not scanned again: filling "a{{x}}b"
// with x = "{{y}}" gives "a{{y}}b". Each "{{" in the template text needs its "}}".
std::string Fill(std::string_view text, const std::map<std::string_view, std::string>& values) {
  std::string out;
  out.reserve(text.size() + 256);
  for (std::size_t at = 0;;) {
    const auto open = text.find("{{", at);
    if (open == std::string_view::npos) {
      out.append(text.substr(at));
      return out;
    }
    const auto close = text.find("}}", open);
    out.append(text.substr(at, open - at));
    auto it = values.find(text.substr(open + 2, close - open - 2));
    if (it != values.end()) out += it->second;
    at = close + 2;
  }
}

std::string Escaped(std::string_view text) {
  std::string out;
  AppendEscaped(out, text);
  return out;
}

const char* KindClass(TimelineEntry::Kind kind) {
  switch (kind) {
    case TimelineEntry::Kind::kAction: return "action";
    case TimelineEntry::Kind::kOutput: return "output";
    case TimelineEntry::Kind::kProblem: return "log problem";
    case TimelineEntry::Kind::kLog: return "log";
  }
  return "log";
}

std::string Lines(const std::vector<TimelineEntry>& entries, std::size_t omitted) {
  const Template& t = PageTemplate();
  std::string out;
  for (const TimelineEntry& e : entries) {
    out += Fill(t.blocks.at("line"),
                {{"kind", KindClass(e.kind)}, {"time", FormatSeconds(e.time)}, {"text", Escaped(e.text)}});
  }
  // The count of dropped entries becomes one extra line with an empty time, so a shortened list
  // can be told from a complete one.
  if (omitted > 0) {
    out += Fill(t.blocks.at("line"), {{"kind", "omitted"},
                                      {"time", ""},
                                      {"text", std::to_string(omitted) + " more lines left out"}});
  }
  return out;
}

// Pads to three digits but does not cut longer numbers: 7 gives "007" and 1234 gives "1234".
std::string Number(int n) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%03d", n);
  return digits;
}

}  // namespace

std::string FormatSeconds(double s) {
  char buf[64];
  // Fixed notation would print hundreds of digits for a huge value and overflow the buffer's
  // length, so from 1e9 on %g keeps it short. 1.5 gives "1.500 s".
  std::snprintf(buf, sizeof buf, s < 1e9 ? "%.3f s" : "%g s", s);
  return buf;
}

// Escapes HTML's special characters and also guarantees valid UTF-8 output, whatever bytes come
// in.
void AppendEscaped(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // The length of the sequence and the range of its second byte.
    std::size_t len = 0;
    // The narrowed second-byte ranges shut out overlong forms (after E0 and F0), surrogates (after
    // ED) and values above U+10FFFF (after F4). A stray continuation byte, C0, C1 or F5 and above
    // leaves len at 0 and is invalid.
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    }
    // The length tests must come first: they keep p[i + 1] from being read past the end when the
    // text stops in mid-sequence.
    bool ok = len > 0 && i + len <= n && p[i + 1] >= lo && p[i + 1] <= hi;
    for (std::size_t k = 2; ok && k < len; ++k) ok = p[i + k] >= 0x80 && p[i + k] <= 0xbf;
    if (ok) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      // Writes U+FFFD and skips a single byte, so valid text after the bad byte survives: C3
      // followed by "(" gives the replacement character and then "(".
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
}

std::string RenderPage(const PageContent& c) {
  const Template& t = PageTemplate();
  // Keeps the screen's proportions, so the width must not be 0: a screen of 810 by 1440 gives 270
  // * 1440 / 810 = 480.
  const double thumb_height = std::round(kThumbnailWidth * c.height / c.width);
  std::string steps;
  for (const PageStep& s : c.steps) {
    steps += Fill(
        t.blocks.at("step"),
        {{"number", Number(s.number)},
         {"kind", Escaped(s.kind)},
         {"file", Escaped(s.file)},
         {"width", std::to_string(static_cast<int>(kThumbnailWidth))},
         {"height", std::to_string(static_cast<int>(thumb_height))},
         {"time", FormatSeconds(s.time)},
         {"caption", Escaped(s.caption)},
         {"same", s.earlier > 0 ? Fill(t.blocks.at("same"), {{"earlier", Number(s.earlier)}}) : ""},
         {"lines", Lines(s.before, s.omitted_before)}});
  }
  std::string tail;
  if (!c.after.empty() || c.omitted_after > 0) {
    tail = Fill(t.blocks.at("tail"), {{"lines", Lines(c.after, c.omitted_after)}});
  }
  // A step whose `earlier` is above 0 points back to a previous step and adds no picture to the
  // count: five steps, two of them pointing back, give "5 changes" and "3 pictures".
  std::size_t files = 0;
  for (const PageStep& s : c.steps) files += s.earlier == 0 ? 1 : 0;
  const std::string summary =
      std::to_string(c.steps.size()) + (c.steps.size() == 1 ? " change" : " changes") +
      " of the screen in the order it showed them (" + std::to_string(files) +
      (files == 1 ? " picture" : " pictures") +
      "; a click shows one at full size). Times are host time since the launch; beside each "
      "picture, what happened since the one before: the person's actions, the script's output "
      "and the host's log.";
  return Fill(t.page, {{"application", Escaped(c.application)},
                       {"summary", Escaped(summary)},
                       {"thumb_width", std::to_string(static_cast<int>(kThumbnailWidth))},
                       {"thumb_height", std::to_string(static_cast<int>(thumb_height))},
                       {"steps", steps},
                       {"tail", tail}});
}

}  // namespace vk::device
