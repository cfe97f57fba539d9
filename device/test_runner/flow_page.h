// The page kept with a flow's results (DIR/index.html): whether it passed,
// why it failed, links to its log, output, scene log and the pictures' own
// page, and each picture that did not match its approved one shown three
// times side by side: approved, this run, and the difference.
//
// Paths in the page are relative to DIR, so the directory can be moved or
// kept as a CI artifact.
#pragma once

#include <string>

#include "device/test_runner/test_report.h"

namespace vk::device::test_runner {

struct FlowPageLinks {
  bool pictures = false;    // pictures/index.html exists
  bool scene_json = false;  // scene.jsonl exists
  bool setup_log = false;   // setup.txt exists
};

std::string FlowPage(const FlowResult& result, const FlowPageLinks& links);

}  // namespace vk::device::test_runner
