/*
 * Refuses report paths that cannot be written and later writes the JSON and JUnit texts to the
 * paths asked for. A failure in one report does not stop the other from being tried.
 */
#include "device/test_runner/report_files.h"

#include <sys/stat.h>

#include <ostream>

#include "device/test_runner/runner_paths.h"
#include "platform/foundation/file_system.h"

namespace vk::device::test_runner {

std::optional<std::string> OutputFileProblem(const std::string& path) {
  struct stat st;
  if (path.empty()) return "a report needs a file name";
  // lstat does not follow links, so a symbolic link is refused even when it leads to a regular
  // file. A path that does not exist yet passes on to the directory check.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return "cannot write " + path + ": it is not a regular file";
  }
  if (!RealFileSystem().IsDirectory(DirName(path))) {
    return "cannot write " + path + ": its directory " + DirName(path) + " does not exist";
  }
  return std::nullopt;
}

bool WriteReportFiles(const RunReport& report, const std::optional<std::string>& junit,
                             const std::optional<std::string>& json, std::ostream& err) {
  bool ok = true;
  if (json) {
    // With the replace handler, bytes that are not valid UTF-8 become replacement characters
    // instead of making dump throw.
    const std::string text =
        ReportToJson(report).dump(2, ' ', false, Dynamic::error_handler_t::replace) + "\n";
    if (Status s = WriteOutputFile(*json, text); !s.ok()) {
      err << "veskora-host: " << s.error().description << "\n";
      ok = false;
    }
  }
  if (junit) {
    auto xml = ReportToJUnit(report);
    Status s = xml.ok() ? WriteOutputFile(*junit, xml.value()) : Status(xml.error());
    if (!s.ok()) {
      err << "veskora-host: " << s.error().description << "\n";
      ok = false;
    }
  }
  return ok;
}

}  // namespace vk::device::test_runner
