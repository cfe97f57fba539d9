// The conventions every veskora-host command keeps: `--help` and
// `help [COMMAND...]` print usage and exit 0; `--version` prints the version;
// every usage error (an unknown command or option, a missing or malformed
// argument) is one line on standard error naming the fault, and exit
// status 2; an unknown command is named with the closest known one.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vk::device {

// The exit status of a usage error, and of a launch that cannot start.
inline constexpr int kExitUsage = 2;

// One exit status the program gives, and when. Every status veskora-host
// ends with is one of ExitStatuses() (the help and the README list them from
// here), apart from the status a script passes to host.exit.
struct ExitStatus {
  int status;
  const char* when;
};
const std::vector<ExitStatus>& ExitStatuses();
// The list for --help: "Exit status: 0 ...; 1 ...".
std::string ExitStatusHelp();
// The README's table of exit statuses (Markdown, one row per status).
std::string ExitStatusMarkdown();

// Writes a usage error (and where to find the usage) to standard error;
// answers kExitUsage.
int UsageError(const std::string& message);

// "1 key", "2 keys": `n` with the noun in the singular or the plural
// (`plural` empty: the singular with "s").
std::string CountOf(std::size_t n, const std::string& singular, const std::string& plural = {});


class CommandLine {
 public:
  // `root` must outlive this object. Adds `--version` (printing `version`)
  // and the `help` command to it.
  CommandLine(CLI::App& root, const std::string& version);

  // Parses the arguments. Answers the status to exit with when the process
  // should end now (help, version, or a usage error, already printed), or
  // nothing when a command is to run.
  std::optional<int> Parse(int argc, char** argv);

 private:
  // The first argument naming no command where a command is expected, with
  // the command it was given to; empty when every command is known.
  std::optional<std::pair<const CLI::App*, std::string>> UnknownCommand(
      const std::vector<std::string>& args) const;
  // The command the arguments reach.
  CLI::App* DeepestCommand(const std::vector<std::string>& args) const;
  int Help() const;

  CLI::App& root_;
  CLI::App* help_ = nullptr;
  std::vector<std::string> help_topic_;
};

}  // namespace vk::device
