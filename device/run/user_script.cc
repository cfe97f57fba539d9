/*
 * Turns a person's actions and checks, written one per line, into steps a run can carry out.
 * ReadUserScript gathers the whole input into numbered lines under fixed limits, and those lines
 * are what ParseUserLine takes: it gives back one UserStep, nothing for a blank or comment line,
 * or a fault. The helpers below it word a fault without its place; ParseUserLine puts the file and
 * line in front. Each step keeps its source line, so that later messages can name it. Text from
 * the script is escaped and shortened before it is echoed in a message.
 */
#include "device/run/user_script.h"

#include "platform/foundation/closest_match.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "device/run/screen_user.h"
#include "platform/foundation/closest_match.h"
#include "platform/foundation/log.h"
#include "platform/foundation/text.h"

namespace vk::device {
namespace {

// Used for the list and the "did you mean" hint of an unknown action. A verb added here is not yet
// parsed: it also needs a branch in ParseUserLine or a place in IsActionVerb.
constexpr const char* kVerbs[] = {"tap",    "cancel", "edit", "save", "allow",  "deny",
                                  "limit",  "reload", "wait", "quit", "expect", "wait for"};

Error Fault(long code, std::string text) {
  return Error{kUserScriptErrorDomain, code, std::move(text)};
}

// Carriage returns go too, so lines ending in CR LF parse like those ending in LF. Text that is
// all blanks gives "".
std::string Trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The first word of `s` and the rest, trimmed.
std::pair<std::string, std::string> SplitWord(const std::string& s) {
  // Expects `s` already trimmed, since a leading blank would give an empty first word. "tap
  // Done" gives {"tap", "Done"}.
  const auto sp = s.find_first_of(" \t");
  if (sp == std::string::npos) return {s, ""};
  return {s.substr(0, sp), Trim(s.substr(sp + 1))};
}

// A plain decimal number ("2", "0.5", "1e3"): no sign, no hex, no inf or
// nan, which strtod would take.
std::optional<double> PlainNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::size_t i = 0, digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  // Digits on either side of the point will do: "5." and ".5" pass, "." alone does not.
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t exp_start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // An exponent mark needs digits after it: "1e" and "1e+" are refused.
    if (i == exp_start) return std::nullopt;
  }
  // Anything left over refuses the whole text, so "2s" is not read as 2.
  if (i != text.size()) return std::nullopt;
  // The form is right, but the value may still overflow: "1e999" comes back infinite, which
  // Seconds refuses.
  return std::strtod(text.c_str(), nullptr);
}

// The bound is printed from kMaxWaitSeconds, but "(a week)" is fixed text: change both together.
std::string SecondsRule() {
  char buf[96];
  std::snprintf(buf, sizeof buf, "a number of seconds from 0 to %.0f (a week)", kMaxWaitSeconds);
  return buf;
}

// The seconds `text` gives, checked; or the fault in words.
Result<double> Seconds(const std::string& text) {
  std::optional<double> s = PlainNumber(text);
  // Only the upper bound needs a check, as PlainNumber takes no sign and so gives nothing below 0.
  if (!s || !std::isfinite(*s) || *s > kMaxWaitSeconds) {
    return Fault(kUserScriptMalformed,
                 QuotedForMessage(text) + " is not " + SecondsRule());
  }
  return *s;
}

// The verbs that become kAction steps. The others (wait, wait for, expect, quit, reload) are dealt
// with in ParseUserLine before it asks this.
bool IsActionVerb(const std::string& v) {
  for (const char* k : {"tap", "cancel", "edit", "save", "allow", "deny", "limit"}) {
    if (v == k) return true;
  }
  return false;
}

// Finds the check whose name starts `rest` and takes what follows, trimmed, as the subject: "no
// text Saved!" gives kNoText with "Saved!". The step comes in by value, is filled in and handed
// back.
Result<UserStep> ParseExpectation(UserStep step, const std::string& rest) {
  static const std::pair<const char*, UserStep::Check> kChecks[] = {
      {"no text", UserStep::Check::kNoText}, {"text", UserStep::Check::kText},
      {"alert", UserStep::Check::kAlert},    {"button", UserStep::Check::kButton},
      {"screen", UserStep::Check::kScreen},  {"output", UserStep::Check::kOutput}};
  for (const auto& [name, check] : kChecks) {
    const std::string n = name;
    if (rest.compare(0, n.size(), n) != 0) continue;
    // The name must end at a blank or at the end of the line, so "textual" is not taken for "text"
    // with the subject "ual".
    if (rest.size() > n.size() && rest[n.size()] != ' ' && rest[n.size()] != '\t') continue;
    step.check = check;
    step.subject = Trim(rest.substr(n.size()));
    if (step.subject.empty()) {
      return Fault(kUserScriptMalformed, "expect " + n + " needs what to look for");
    }
    // The screen names are a closed set, so a misspelt one is a fault at parsing; the other checks
    // take free text.
    if (check == UserStep::Check::kScreen && step.subject != "contact" &&
        step.subject != "new-contact" && step.subject != "prompt" && step.subject != "none") {
      return Fault(kUserScriptMalformed, "expect screen takes contact, new-contact, prompt or none, not " +
                                             QuotedForMessage(step.subject));
    }
    return step;
  }
  return Fault(kUserScriptMalformed,
               "expect takes text, no text, alert, button, screen or output, then what to look for");
}

Result<UserStep> ParseWaitFor(UserStep step, const std::string& rest) {
  auto [what, subject] = SplitWord(rest);
  if (what == "text") {
    step.check = UserStep::Check::kText;
  } else if (what == "alert") {
    step.check = UserStep::Check::kAlert;
  } else {
    return Fault(kUserScriptMalformed, "wait for takes text or alert, then what to wait for");
  }
  // The default, kept unless the line ends in a time of its own.
  step.seconds = std::chrono::duration<double>(kStepPatience).count();
  // A last word that is a number is the time to wait.
  const auto sp = subject.find_last_of(" \t");
  // A subject of one word is never taken for a time: "wait for text 42" looks for "42". With more
  // words a final number is the time: "Room 12" looks for "Room" for 12 s, and "Room 12 5" looks
  // for "Room 12" for 5 s.
  if (sp != std::string::npos) {
    const std::string last = subject.substr(sp + 1);
    if (!last.empty() && ((last[0] >= '0' && last[0] <= '9') || last[0] == '.')) {
      Result<double> s = Seconds(last);
      // A last word that only starts like a number is a fault, not part of the subject: "wait for
      // text Version 2b" is refused.
      if (!s.ok()) return s.error();
      step.seconds = s.value();
      subject = Trim(subject.substr(0, sp));
    }
  }
  if (subject.empty()) return Fault(kUserScriptMalformed, "wait for " + what + " needs what to wait for");
  step.subject = subject;
  return step;
}

}  // namespace

// Built once, on the first call; the reference stays good for the rest of the program.
const std::vector<std::string>& UserVerbs() {
  static const std::vector<std::string> verbs(std::begin(kVerbs), std::end(kVerbs));
  return verbs;
}

namespace {

// `text` with control characters escaped; only its start (whole
// characters) when it is long, with its size.
std::string Shown(const std::string& text, bool quotes) {
  constexpr std::size_t kShown = 120;
  // `cut` is where the shown part ends, in bytes. UTF-8 continuation bytes have the form 10xxxxxx,
  // so stepping back over them ends the part before a character rather than inside it: if a
  // three-byte character fills bytes 119 to 121, the cut moves from 120 to 119.
  std::size_t cut = text.size();
  if (cut > kShown) {
    cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  }
  std::string out = quotes ? "\"" : "";
  for (std::size_t i = 0; i < cut; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (quotes && (c == '"' || c == '\\')) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (cut < text.size()) out += "...";
  if (quotes) out += "\"";
  // The size is that of the whole text before escaping: 130 plain letters show as the first 120,
  // then "..." and "(130 bytes)".
  if (cut < text.size()) out += " (" + std::to_string(text.size()) + " bytes)";
  // The C1 controls (which a terminal may also take as commands) and bytes
  // that are not UTF-8 are escaped too.
  return EscapeControlBytes(out);
}

}  // namespace

std::string QuotedForMessage(const std::string& text) { return Shown(text, true); }

// The prefix for messages about this step, such as "user:2: tap Save". The text is the trimmed
// line, as ParseUserLine stored it.
std::string UserStep::Where() const {
  return source.file + ":" + std::to_string(source.line) + ": " + Shown(source.text, false);
}

// An empty optional means the line holds no step, which is not a fault. Arguments are checked here
// as far as their form allows; whether a button or text exists is not known at this point.
Result<std::optional<UserStep>> ParseUserLine(const SourceLine& line) {
  const std::string text = Trim(line.text);
  if (text.empty() || text[0] == '#') return std::optional<UserStep>();
  UserStep step;
  step.source = line;
  step.source.text = text;
  // Adds the file and line that the helpers' faults lack.
  auto fault = [&](const std::string& what) {
    return Fault(kUserScriptMalformed,
                 line.file + ":" + std::to_string(line.line) + ": " + what);
  };
  auto [verb, rest] = SplitWord(text);
  // Must come before the plain "wait" branch, which would take "for" as a malformed number. The
  // blank after "for" is required, so "wait fortune" goes on to that branch and is refused there.
  if (verb == "wait" && (rest == "for" || rest.compare(0, 4, "for ") == 0 ||
                         rest.compare(0, 4, "for\t") == 0)) {
    step.kind = UserStep::Kind::kWaitFor;
    step.verb = "wait for";
    step.argument = Trim(rest.substr(3));
    // A copy, because `step` and its argument are moved into the call that reads this text.
    const std::string what = step.argument;
    Result<UserStep> parsed = ParseWaitFor(std::move(step), what);
    if (!parsed.ok()) return fault(parsed.error().description);
    return std::optional<UserStep>(std::move(parsed.value()));
  }
  step.verb = verb;
  step.argument = rest;
  if (verb == "expect") {
    step.kind = UserStep::Kind::kExpect;
    Result<UserStep> parsed = ParseExpectation(std::move(step), rest);
    if (!parsed.ok()) return fault(parsed.error().description);
    return std::optional<UserStep>(std::move(parsed.value()));
  }
  if (verb == "wait") {
    step.kind = UserStep::Kind::kWait;
    if (rest.empty()) return fault("wait takes " + SecondsRule());
    Result<double> s = Seconds(rest);
    if (!s.ok()) return fault("wait: " + s.error().description);
    step.seconds = s.value();
    return std::optional<UserStep>(std::move(step));
  }
  if (verb == "quit" || verb == "reload") {
    if (!rest.empty()) return fault(verb + " takes nothing after it");
    step.kind = verb == "quit" ? UserStep::Kind::kQuit : UserStep::Kind::kReload;
    return std::optional<UserStep>(std::move(step));
  }
  if (!IsActionVerb(verb)) {
    std::string known;
    for (const std::string& v : UserVerbs()) known += (known.empty() ? "" : ", ") + v;
    const std::string closest = ClosestMatch(verb, UserVerbs());
    // The whole line is quoted, but only its first word is matched: "tapp Done" suggests "tap".
    return fault("unknown user action " + QuotedForMessage(text) +
                 (closest.empty() ? "" : "; did you mean " + closest + "?") +
                 " (the actions are " + known + ")");
  }
  if ((verb == "tap" || verb == "edit") && rest.empty()) return fault(verb + " needs an argument");
  if ((verb == "cancel" || verb == "allow" || verb == "deny" || verb == "limit") && !rest.empty()) {
    return fault(verb + " takes nothing after it");
  }
  if (verb == "edit" || verb == "save") {
    // Parsed only to refuse a bad record now; the result is dropped and the step carries the JSON
    // as text in `argument`. A bare "save" passes through here with empty text, while a bare
    // "edit" was refused above.
    Result<Dynamic> record = ParseScreenRecord(rest);
    if (!record.ok()) {
      return fault(QuotedForMessage(text) + ": " + verb + " takes a contact record as JSON: " +
                   record.error().description);
    }
  }
  step.kind = UserStep::Kind::kAction;
  return std::optional<UserStep>(std::move(step));
}

// Reads to the end of the input and returns its lines, blank ones and comments included, so that
// numbering matches the file. An empty input gives no lines. When SIGINT or SIGTERM ends the read,
// its number is stored in `*signal`, which may be null.
Result<std::vector<SourceLine>> ReadUserScript(const std::string& path, int* signal) {
  const bool from_stdin = path == "-";
  const std::string name = from_stdin ? "standard input" : path;
  auto unreadable = [&](const std::string& why) {
    return Fault(kUserScriptUnreadable, "cannot read the user script " + name + ": " + why);
  };
  int fd = STDIN_FILENO;
  if (!from_stdin) {
    // Not blocking to open: a FIFO with no writer yet is waited for below,
    // where a signal can end the wait.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return unreadable(std::strerror(errno));
  }
  // Closes the descriptor on every way out, except standard input, which was not opened here.
  struct Closer {
    int fd;
    bool own;
    ~Closer() {
      if (own) ::close(fd);
    }
  } closer{fd, !from_stdin};
  struct stat st;
  if (::fstat(fd, &st) != 0) return unreadable(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return unreadable("it is a directory");
  // A socket is accepted only as standard input.
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode) &&
      !(from_stdin && S_ISSOCK(st.st_mode))) {
    return unreadable("not a file, a FIFO or a terminal");
  }

  // SIGINT and SIGTERM are blocked in every thread; a signalfd sees them
  // while the read waits.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // If this fails the read goes on without it: `signals` is -1 and poll is given the input alone.
  const int signals = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  struct SignalCloser {
    int fd;
    ~SignalCloser() {
      if (fd >= 0) ::close(fd);
    }
  } signal_closer{signals};

  std::vector<SourceLine> lines;
  std::string current;
  std::size_t total = 0;
  bool told_waiting = false;
  int waited_ms = 0;
  auto too_large = [&](const std::string& what) {
    return Fault(kUserScriptTooLarge, name + ": " + what);
  };
  // Ends the line in `current`. The limit is checked before adding, so exactly kMaxUserLines lines
  // pass and the next one fails.
  auto finish_line = [&]() -> std::optional<Error> {
    if (lines.size() >= kMaxUserLines) {
      return too_large("more than " + std::to_string(kMaxUserLines) + " lines (the most a user script may have)");
    }
    lines.push_back({name, static_cast<int>(lines.size()) + 1, std::move(current)});
    // A moved-from string has unspecified contents; clearing it makes it a sound start for the
    // next line.
    current.clear();
    return std::nullopt;
  };
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {signals, POLLIN, 0}};
    // Wakes at least once a second, so that idle time can be counted and the waiting message
    // given.
    const int ready = ::poll(fds, signals >= 0 ? 2 : 1, 1000);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return unreadable(std::strerror(errno));
    }
    // Looked at before the input, so a signal wins even when data is ready too.
    if (signals >= 0 && (fds[1].revents & POLLIN)) {
      signalfd_siginfo info;
      if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (signal) *signal = static_cast<int>(info.ssi_signo);
        return Fault(kUserScriptInterrupted, "interrupted while reading the user script " + name);
      }
    }
    if (ready == 0) {
      // Counts only polls that timed out, so the message comes after two idle seconds, and once at
      // most.
      waited_ms += 1000;
      if (!told_waiting && waited_ms >= 2000) {
        told_waiting = true;
        HostLog("user", LogLevel::kInfo,
                "waiting for the user script " + name + " (its actions are read to their end "
                "before the application starts)");
      }
      continue;
    }
    // Only the signal descriptor woke the poll. Any event on the input goes on to the read, a
    // hang-up included, since the read is what tells the end from an error.
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // The descriptor was opened non-blocking, so a read with nothing to give is no failure: poll
      // again.
      if (errno == EINTR || errno == EAGAIN) continue;
      return unreadable(std::strerror(errno));
    }
    if (n == 0) break;  // the end (a FIFO: its writer closed it)
    total += static_cast<std::size_t>(n);
    // Checked on each block before it is split, so input without end stops here or at a line limit
    // instead of filling memory.
    if (total > kMaxUserFileBytes) {
      return too_large("more than " + std::to_string(kMaxUserFileBytes >> 20) +
                       " MiB (the most a user script may hold)");
    }
    // Lines may span blocks, so `current` carries over from one read to the next. The newline is
    // tested first: a line of exactly kMaxUserLineBytes passes if a newline or the end follows,
    // and one more byte fails.
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        if (auto e = finish_line()) return *e;
      } else if (current.size() >= kMaxUserLineBytes) {
        return too_large("line " + std::to_string(lines.size() + 1) + " is longer than " +
                         std::to_string(kMaxUserLineBytes) + " bytes");
      } else {
        current.push_back(buf[i]);
      }
    }
  }
  // A last line without a newline still counts; a file that ends in a newline gains no empty line.
  if (!current.empty()) {
    if (auto e = finish_line()) return *e;
  }
  return lines;
}

// Written by hand: the verbs, the week and the default of 10 seconds repeat kVerbs,
// kMaxWaitSeconds and kStepPatience, and must be changed along with them.
const char* UserScriptHelp() {
  return "User actions, one per line:\n"
         "  tap TITLE      tap the bar button item TITLE on the topmost screen\n"
         "  cancel         leave the topmost contact screen without a contact\n"
         "  edit JSON      change fields of the contact on the topmost screen and save them\n"
         "  save [JSON]    complete the topmost contact screen, saving the shown contact\n"
         "  allow | deny | limit   answer the permission prompt\n"
         "  reload         reload the script application\n"
         "  wait SECONDS   wait (at most a week)\n"
         "  quit           end the run\n"
         "Checks, made once the screen has stopped moving; one that fails ends the run with "
         "status 1:\n"
         "  expect text TEXT | expect no text TEXT   TEXT is (not) shown on the topmost screen\n"
         "  expect alert TITLE | expect button TITLE  an alert TITLE is up / a bar button TITLE "
         "is offered\n"
         "  expect screen contact|new-contact|prompt|none   what is topmost\n"
         "  expect output TEXT                        the application printed TEXT\n"
         "  wait for text TEXT [SECONDS] | wait for alert TITLE [SECONDS]   (default 10)\n"
         "Blank lines and lines starting with # are skipped.";
}

}  // namespace vk::device
