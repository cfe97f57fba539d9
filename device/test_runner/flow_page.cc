/*
 * Builds the HTML page of one flow's result as a string, without touching the disk. FlowPage
 * writes the heading, the failure and the links first, then the picture rows. Text from the
 * result, such as names, failures and details, goes through Escape, while picture paths go through
 * Href inside Figure. The caller says through FlowPageLinks which optional files exist.
 */
#include "device/test_runner/flow_page.h"

#include <cstdio>

namespace vk::device::test_runner {
namespace {

// Works for element text and for quoted attribute values alike, since both kinds of quote are
// replaced. Each input character is looked at once, so the "&" of an entity just written is not
// escaped again.
void Escape(std::string& out, const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

// A relative link to a file whose name came from a directory listing: every
// byte outside a small safe set is percent-encoded, so no name can end the
// attribute or be read as a scheme, query or fragment.
std::string Href(const std::string& path) {
  std::string out;
  // The byte must be unsigned: a negative char would be widened and print more than two hex
  // digits. A space becomes %20, and a UTF-8 "é" becomes %C3%A9.
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '/') {
      out += static_cast<char>(c);
    } else {
      // Room for "%", two hex digits and the terminating NUL.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Swaps the last four characters, taken to be ".png", for a suffixed ending: "home.png" with
// "diff" gives "home.diff.png". `file` must have such an ending.
std::string Beside(const std::string& file, const std::string& suffix) {
  return file.substr(0, file.size() - 4) + "." + suffix + ".png";
}

// An empty `src` stands for a picture that does not exist and draws a box as wide as an image, so
// the columns of a row stay aligned. Pass `src` unencoded: Href runs here, and encoding twice
// would turn "%" into "%25".
void Figure(std::string& out, const std::string& src, const std::string& caption) {
  out += "<figure>";
  if (!src.empty()) {
    out += "<a href=\"" + Href(src) + "\"><img src=\"" + Href(src) + "\" alt=\"";
    Escape(out, caption);
    out += "\"></a>";
  } else {
    out += "<div class=\"none\">none</div>";
  }
  out += "<figcaption>";
  Escape(out, caption);
  out += "</figcaption></figure>\n";
}

}  // namespace

std::string FlowPage(const FlowResult& result, const FlowPageLinks& links) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
  Escape(out, result.name);
  out += result.passed ? " passed" : " failed";
  out +=
      "</title>\n<style>\n"
      "body { font-family: sans-serif; margin: 1.5em; }\n"
      ".failed { color: #b00020; } .passed { color: #1b5e20; }\n"
      "pre { background: #f4f4f4; padding: 0.8em; white-space: pre-wrap; }\n"
      ".row { display: flex; gap: 1em; align-items: flex-start; margin-bottom: 2em; }\n"
      "figure { margin: 0; } img { width: 260px; border: 1px solid #ccc; }\n"
      ".none { width: 260px; height: 100px; border: 1px dashed #ccc; color: #888; "
      "display: flex; align-items: center; justify-content: center; }\n"
      "</style>\n</head>\n<body>\n<h1>";
  Escape(out, result.name);
  out += result.passed ? " <span class=\"passed\">passed</span>"
                       : " <span class=\"failed\">failed</span>";
  out += "</h1>\n<p>";
  Escape(out, result.file);
  if (result.host_seconds) out += " &middot; host time " + FormatSeconds(*result.host_seconds);
  out += " &middot; wall time " + FormatSeconds(result.wall_seconds);
  if (result.exit_status) out += " &middot; exit status " + std::to_string(*result.exit_status);
  out += "</p>\n";
  if (!result.passed) {
    out += "<pre class=\"failure\">";
    Escape(out, result.failure);
    out += "</pre>\n";
  }
  out += "<ul>\n<li><a href=\"log.txt\">log</a> (standard error: the host's log and the scene)</li>\n"
         "<li><a href=\"output.txt\">output</a> (standard output: what the script printed)</li>\n";
  // These three links depend on the caller's flags so that the page has no link to a file that was
  // not written; the log, output and device links are unconditional.
  if (links.setup_log) out += "<li><a href=\"setup.txt\">set-up</a> (the device commands' output)</li>\n";
  if (links.scene_json) out += "<li><a href=\"scene.jsonl\">scene log</a> (JSON lines)</li>\n";
  if (links.pictures) out += "<li><a href=\"pictures/index.html\">pictures</a> in order, with the log between them</li>\n";
  out += "<li><a href=\"device/\">device</a> as the run left it (--device for the device commands)</li>\n</ul>\n";
  std::size_t same = 0;
  // Rows are collected apart because the count of matching pictures stands above them on the page
  // but is known only after the loop.
  std::string rows;
  for (const PictureOutcome& p : result.pictures) {
    if (p.result == "same") {
      ++same;
      continue;
    }
    rows += "<h2>";
    Escape(rows, p.file + ": " + p.result);
    rows += "</h2>\n";
    if (!p.detail.empty()) {
      rows += "<p>";
      Escape(rows, p.detail);
      rows += "</p>\n";
    }
    rows += "<div class=\"row\">\n";
    // "differs" shows all three pictures, "missing" the approved one alone, and "removed" none.
    // Any other result except "same", which was skipped above, shows just this run's picture.
    const bool has_approved = p.result == "differs" || p.result == "missing";
    const bool has_run = p.result != "missing" && p.result != "removed";
    Figure(rows, has_approved ? "compare/" + Beside(p.file, "approved") : "", "approved");
    Figure(rows, has_run ? "pictures/" + p.file : "", "this run");
    Figure(rows, p.result == "differs" ? "compare/" + Beside(p.file, "diff") : "",
           "difference (red)");
    rows += "</div>\n";
  }
  // A flow without pictures gets no summary, rather than "0 of 0".
  if (!result.pictures.empty()) {
    out += "<p>" + std::to_string(same) + " of " + std::to_string(result.pictures.size()) +
           " pictures match the approved ones.</p>\n";
  }
  out += rows;
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace vk::device::test_runner
