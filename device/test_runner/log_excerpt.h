// What a failed flow shows of its launch: the end of its files, the entries
// of its log that say why it failed, indented under the flow's line.
#pragma once

#include <cstddef>
#include <string>

namespace vk::device::test_runner {

// The last `max` bytes of a regular file (links are not followed), marked
// as cut when longer; empty when it cannot be read.
std::string ReadTail(const std::string& path, std::size_t max);

// The entries of a launch's standard error that say why it failed: the
// host's own messages ("veskora-host: ...") and log entries at level error
// or fatal ("user error: ..."), each with the lines that continue it; the
// last few entries, each cut to a few dozen lines.
std::string FailureEntries(const std::string& log);

// Replaces every `from` in `text` with `to`.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to);

// Each line of `text` after `indent`, each ending in a newline.
std::string Indented(const std::string& text, const std::string& indent);

}  // namespace vk::device::test_runner
