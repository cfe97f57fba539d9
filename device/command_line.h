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

// Writes a usage error (and where to find the usage) to standard error;
// answers kExitUsage.
int UsageError(const std::string& message);

// "1 key", "2 keys": `n` with the noun in the singular or the plural
// (`plural` empty: the singular with "s").
std::string CountOf(std::size_t n, const std::string& singular, const std::string& plural = {});

// The candidate closest to `word` (by edit distance, ignoring case) if it is
// close enough to be a likely misspelling; empty otherwise.
std::string ClosestMatch(const std::string& word, const std::vector<std::string>& candidates);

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
