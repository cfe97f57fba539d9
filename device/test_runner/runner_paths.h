// Paths of a test run: the flows' directories under the output directory and
// the paths the flows name.
#pragma once

#include <string>
#include <vector>

#include "device/test_runner/flow_list.h"

namespace vk::device::test_runner {

// The directory part of `path` ("." when it has none).
std::string DirName(const std::string& path);

// Whether one of the directories holds the other (or they are the same),
// judged by their text (links are not looked at).
bool Nested(const std::string& a, const std::string& b);

// `path` as given when absolute, else under `base_dir`.
std::string Relative(const std::string& base_dir, const std::string& path);

// The directory name of each flow under the output directory: its name with
// '/' as "__", never hidden or "." or "..", and made unique with "~2", "~3"
// (flows "a" and "a/b" must not share a directory, nor one hold the other).
std::vector<std::string> DirectoryNames(const std::vector<Flow>& flows);

}  // namespace vk::device::test_runner
