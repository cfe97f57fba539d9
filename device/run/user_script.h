// The person's actions and checks as a user file gives them: reading the
// file within its limits, and parsing each line into a step that knows the
// file and line it came from. Errors are values naming the file and line.
//
// A user file holds one step per line:
//   tap TITLE | cancel | edit JSON | save [JSON] | allow | deny | limit |
//   reload | wait SECONDS | quit
//   expect text TEXT | expect no text TEXT | expect alert TITLE |
//   expect button TITLE | expect screen contact|new-contact|prompt|none |
//   expect output TEXT
//   wait for text TEXT [SECONDS] | wait for alert TITLE [SECONDS]
// Blank lines and lines starting with '#' are skipped. TEXT and TITLE run to
// the end of the line and are compared exactly; a last word that is a number
// is the SECONDS of a `wait for` (`wait for text Call 911 10` waits for
// "Call 911"). SECONDS is a plain decimal number from 0 to kMaxWaitSeconds.
//
// Nothing here touches the screen; the parsed steps are carried out by
// ScriptedUser. Thread-safe (no state).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/status.h"

namespace vk::device {

// The error domain of user files; codes below.
inline constexpr const char* kUserScriptErrorDomain = "UserScript";
inline constexpr long kUserScriptUnreadable = 1;  // cannot be opened or read
inline constexpr long kUserScriptTooLarge = 2;    // a limit below was reached
inline constexpr long kUserScriptMalformed = 3;   // a line is not a step
inline constexpr long kUserScriptInterrupted = 4; // a signal came while reading

// What a user file may hold at most.
inline constexpr std::size_t kMaxUserLines = 100'000;
inline constexpr std::size_t kMaxUserLineBytes = 1 << 20;
inline constexpr std::size_t kMaxUserFileBytes = 64 << 20;
// The longest wait a line may ask for: a week of host time.
inline constexpr double kMaxWaitSeconds = 7 * 24 * 3600;
// How long a step waits for the screen it needs, unless it says.
inline constexpr std::chrono::seconds kStepPatience{10};

// One line of a user file, as read.
struct SourceLine {
  std::string file;  // as the person named it; "standard input" for -
  int line = 0;      // from 1
  std::string text;  // without its line break
};

// Reads the lines of `path` ("-": standard input) to the end of the input.
// A path that is not a regular file, a FIFO, a character device or standard
// input is refused; so is standard input that is a directory. Reading waits
// for a writer (a FIFO) without blocking signals: a SIGINT or SIGTERM
// pending on the calling thread ends it with kUserScriptInterrupted, and
// `*signal` set to the signal. More than kMaxUserLines lines, a line longer
// than kMaxUserLineBytes, or more than kMaxUserFileBytes in all is
// kUserScriptTooLarge.
Result<std::vector<SourceLine>> ReadUserScript(const std::string& path, int* signal);

struct UserStep {
  enum class Kind {
    kAction,  // tap, cancel, edit, save, allow, deny, limit: act on the screen
    kReload,
    kWait,    // wait SECONDS
    kQuit,
    kExpect,  // checked once, when reached
    kWaitFor, // checked until it holds, at most `seconds`
  };
  enum class Check { kText, kNoText, kAlert, kButton, kScreen, kOutput };

  SourceLine source;
  Kind kind = Kind::kAction;
  std::string verb;      // the action's verb ("tap"), or "expect", "wait for"
  std::string argument;  // what follows the verb (a title, a record)
  Check check = Check::kText;
  std::string subject;   // the TEXT, TITLE or KIND an expectation names
  double seconds = 0;    // wait, wait for

  // "file:line: text", for the log and messages; long or unprintable
  // texts shortened and escaped.
  std::string Where() const;
};

// The step `line` holds, or nothing for a blank or comment line; an error
// (kUserScriptMalformed) naming the file, the line and the fault otherwise.
Result<std::optional<UserStep>> ParseUserLine(const SourceLine& line);

// The verbs a user line may start with, for messages.
const std::vector<std::string>& UserVerbs();

// `text` in double quotes for a message: control characters escaped (\n,
// \xNN), only its start when it is long (an edit can carry a large record).
std::string QuotedForMessage(const std::string& text);

// The text of the user-file steps, for --help.
const char* UserScriptHelp();

}  // namespace vk::device
