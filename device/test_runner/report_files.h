// The report files of a test run (--junit, --json): checked before the run,
// written after it.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "device/test_runner/test_report.h"

namespace vk::device::test_runner {

// Why `path` cannot take a report, checked before anything runs: it is not
// a regular file, or its directory does not exist.
std::optional<std::string> OutputFileProblem(const std::string& path);

// Writes the JSON and JUnit reports asked for, saying on `err` what could
// not be written; false when one failed.
bool WriteReportFiles(const RunReport& report, const std::optional<std::string>& junit,
                      const std::optional<std::string>& json, std::ostream& err);

}  // namespace vk::device::test_runner
