/*
 * Turns the program's arguments into either a command to run or an exit status, with usage errors
 * worded for the person at the terminal. CLI11 does the parsing; when it throws an error with a
 * non-zero code, Parse walks the raw arguments again over the same command tree to find the word
 * at fault, and the message goes out through UsageError, which supplies the status. Parse also
 * creates the help command, so Help depends on it and on the topic words the parse stored. One
 * table of statuses feeds both the help text and the Markdown.
 */
#include "device/cli/command_line.h"

#include <algorithm>
#include <cctype>
#include <iostream>

#include "platform/foundation/closest_match.h"

namespace vk::device {
int UsageError(const std::string& message) {
  std::cerr << "veskora-host: " << message << "\n";
  return kExitUsage;
}

namespace {

constexpr const char* kProgram = "veskora-host";

std::vector<CLI::App*> Subcommands(CLI::App* app) {
  // The filter that accepts everything matters: without an argument CLI11 returns the subcommands
  // seen in the parse, not the declared ones.
  return app->get_subcommands([](CLI::App*) { return true; });
}

std::vector<std::string> Names(const std::vector<CLI::App*>& apps) {
  std::vector<std::string> names;
  for (const CLI::App* a : apps) names.push_back(a->get_name());
  return names;
}

CLI::App* FindSubcommand(CLI::App* app, const std::string& name) {
  for (CLI::App* sub : Subcommands(app)) {
    if (sub->get_name() == name) return sub;
  }
  return nullptr;
}

// "veskora-host device kv" for the kv command.
std::string CommandPath(const CLI::App* app) {
  std::vector<std::string> parts;
  // The root has no parent, so the loop stops before it and kProgram stands for it. Names are
  // gathered leaf first, {"kv", "device"}, hence the reverse walk below.
  for (; app != nullptr && app->get_parent() != nullptr; app = app->get_parent()) {
    parts.push_back(app->get_name());
  }
  std::string path = kProgram;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) path += " " + *it;
  return path;
}

std::string Join(const std::vector<std::string>& words, const std::string& between) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : between) + w;
  return out;
}

// "unknown command "veskora-host device kv dmp"; did you mean "veskora-host
// device kv dump"?", or the list of commands when none is close.
int UnknownCommandError(CLI::App* app, const std::string& word) {
  const std::vector<std::string> names = Names(Subcommands(app));
  const std::string closest = ClosestMatch(word, names);
  const std::string path = CommandPath(app);
  return UsageError("unknown command \"" + path + " " + word + "\"; " +
                    (closest.empty() ? "the commands of \"" + path + "\" are " + Join(names, ", ")
                                     : "did you mean \"" + path + " " + closest + "\"?"));
}

// Every command of the tree under `app` that has an option named `name`.
void CommandsWithOption(CLI::App* app, const std::string& name, std::vector<std::string>& out) {
  // Looks at the options of the commands below `app`, not at those of `app` itself, and lists a
  // parent before its children.
  for (CLI::App* sub : Subcommands(app)) {
    for (const CLI::Option* opt : sub->get_options()) {
      if (opt->check_name(name)) {
        out.push_back(CommandPath(sub));
        // One match is enough; going on could list the same command twice.
        break;
      }
    }
    CommandsWithOption(sub, name, out);
  }
}

// The options `app` accepts, its parents' included, as written on the
// command line ("--virtual-time", "-q").
std::vector<std::string> OptionNames(const CLI::App* app) {
  std::vector<std::string> names;
  for (; app != nullptr; app = app->get_parent()) {
    for (const CLI::Option* opt : app->get_options()) {
      // CLI11 keeps names without their dashes, so they are put back to compare with what was
      // typed.
      for (const std::string& n : opt->get_lnames()) names.push_back("--" + n);
      for (const std::string& n : opt->get_snames()) names.push_back("-" + n);
    }
  }
  return names;
}

}  // namespace

const std::vector<ExitStatus>& ExitStatuses() {
  // Built on the first call and never deleted, so the reference stays valid even while other
  // static objects are destroyed at exit.
  static const auto* statuses = new std::vector<ExitStatus>{
      {0,
       "success: a device command did what it was asked; a launch ended by itself (with "
       "--virtual-time, once nothing is left to run), by the user's quit, or at the end of input "
       "on a terminal; every flow of a test run passed"},
      {1,
       "failure: a device command failed (the message says why); a launch whose script failed (an "
       "uncaught exception or unhandled promise rejection, logged with its stack; a bundle that "
       "does not load or run), that the platform ended (contacts access without a usage "
       "description), one of whose user steps failed (an action nothing accepted, an expectation "
       "that does not hold), that ended under --virtual-time with a user step never carried out, "
       "a permission prompt or a contact screen waiting for the person (the log says which and "
       "what answers it), or whose --scene-json, --screenshots or "
       "--screenshot-at output could not be written; a flow of a test run failed, or its report "
       "could not be written"},
      {kExitUsage,
       "usage error (an unknown command or option, a missing or malformed argument), or a launch "
       "that cannot start: its package (missing, no main.jsbundle, a missing or invalid "
       "Info.plist or GoogleService-Info.plist), its device or its user file; a test run that "
       "finds no flows or is given an output directory that is not a test run's"},
      {3,
       "another process holds the device (a launch, or a device command that writes; the "
       "message names its process id and command), or another test run uses the output "
       "directory"},
      {130, "SIGINT ended the run or the command cleanly (the store's current operation finishes)"},
      {143, "SIGTERM ended the run or the command cleanly, as SIGINT does"},
  };
  return *statuses;
}

namespace {
constexpr const char* kScriptExitStatus =
    "A launch whose script calls host.exit(code) ends with that code (0 to 255).";
}  // namespace

std::string ExitStatusHelp() {
  std::string out = "Exit status:";
  const auto& all = ExitStatuses();
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The entries carry no final period: "; " goes between them and the closing ". " is added
    // after the loop.
    out += std::string(i == 0 ? " " : "; ") + std::to_string(all[i].status) + " " + all[i].when;
  }
  return out + ". " + kScriptExitStatus;
}

std::string ExitStatusMarkdown() {
  std::string out = "| Status | When |\n|---|---|\n";
  for (const ExitStatus& s : ExitStatuses()) {
    // `when` goes into the cell unescaped, so a '|' or a line break in an entry would break the
    // table row.
    out += "| " + std::to_string(s.status) + " | " + s.when + " |\n";
  }
  return out + "\n" + kScriptExitStatus + "\n";
}

std::string CountOf(std::size_t n, const std::string& singular, const std::string& plural) {
  return std::to_string(n) + " " +
         (n == 1 ? singular : plural.empty() ? singular + "s" : plural);
}

CommandLine::CommandLine(CLI::App& root, const std::string& version) : root_(root) {
  root_.name(kProgram);
  root_.set_version_flag("--version", std::string(kProgram) + " " + version,
                         "print the version and exit");
}

// Follows the arguments down the tree, with `app` as the command reached so far. For {"device",
// "kv", "dmp"} it descends to kv, finds no subcommand dmp there and answers (kv, "dmp"). Unknown
// options are answered the same way, told apart by their leading dash.
std::optional<std::pair<const CLI::App*, std::string>> CommandLine::UnknownCommand(
    const std::vector<std::string>& args) const {
  CLI::App* app = &root_;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.size() > 1 && a[0] == '-') {
      const auto eq = a.find('=');
      // "--ids=a,b" is looked up as "--ids"; without '=', find gives npos and substr keeps the
      // whole word.
      const std::string name = a.substr(0, eq);
      const CLI::Option* opt = nullptr;
      // An option of a parent command counts as known after the subcommand too.
      for (CLI::App* p = app; p != nullptr && opt == nullptr; p = p->get_parent()) {
        opt = p->get_option_no_throw(name);
      }
      if (opt == nullptr) return std::make_pair(app, name);
      // A value in its own argument is stepped over, or it would be taken for a command name.
      // Flags expect no items and skip nothing.
      if (eq == std::string::npos && opt->get_items_expected_max() > 0) ++i;  // its value
      continue;
    }
    const std::vector<CLI::App*> subs = Subcommands(app);
    // Goes on rather than stopping, since options after the argument still have to be checked.
    if (subs.empty()) continue;  // an argument of a command
    CLI::App* sub = FindSubcommand(app, a);
    if (sub == nullptr) return std::make_pair(app, a);
    app = sub;
  }
  return std::nullopt;
}

// Words that name no subcommand of the current command are passed over, so options and plain
// arguments do not stop the descent. The result serves to word a message, not to choose what runs.
CLI::App* CommandLine::DeepestCommand(const std::vector<std::string>& args) const {
  CLI::App* app = &root_;
  for (const std::string& a : args) {
    if (CLI::App* sub = FindSubcommand(app, a)) app = sub;
  }
  return app;
}

// The program's commands must already be on the root when this runs. Call it once per object,
// because each call adds the help command.
std::optional<int> CommandLine::Parse(int argc, char** argv) {
  // Added last, so that it is listed after the commands.
  help_ = root_.add_subcommand("help", "print the usage of the program or of COMMAND");
  help_->add_option("command", help_topic_, "a command, with its subcommands (device kv get)");
  // Drops the program name, so argc must be at least 1.
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    root_.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return root_.exit(e);  // --help, --version
    // Tried before the parser's own text is used, because this walk knows both the wrong word and
    // the command it was given to.
    if (auto unknown = UnknownCommand(args)) {
      CLI::App* app = const_cast<CLI::App*>(unknown->first);
      const std::string& word = unknown->second;
      if (word.size() > 1 && word[0] == '-') {
        std::vector<std::string> owners;
        CommandsWithOption(&root_, word, owners);
        const std::string prefix = "unknown option " + word + " for \"" + CommandPath(app) + "\"; ";
        if (!owners.empty()) {
          // The separator closes one quotation and opens the next, giving "a", "b" inside the
          // outer quotes.
          return UsageError(prefix + "it is an option of \"" + Join(owners, "\", \"") + "\" only");
        }
        // A one-letter option is too short to guess from.
        const std::string closest = word.size() > 2 ? ClosestMatch(word, OptionNames(app)) : "";
        return UsageError(prefix + (closest.empty() ? "see \"" + CommandPath(app) + " --help\""
                                                    : "did you mean " + closest + "?"));
      }
      return UnknownCommandError(app, word);
    }
    CLI::App* app = DeepestCommand(args);
    const std::string what = e.what();
    // RequiredError also covers missing options and arguments, so the message text decides whether
    // it was a subcommand that was missing.
    if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr &&
        what.find("subcommand") != std::string::npos) {
      return UsageError("\"" + CommandPath(app) + "\" needs a command: " +
                        Join(Names(Subcommands(app)), ", ") + " (see \"" + CommandPath(app) +
                        " --help\")");
    }
    return UsageError(what + " (see \"" + CommandPath(app) + " --help\")");
  }
  if (help_->parsed()) return Help();
  return std::nullopt;
}

int CommandLine::Help() const {
  CLI::App* app = &root_;
  for (const std::string& word : help_topic_) {
    CLI::App* sub = FindSubcommand(app, word);
    // An unknown topic is a usage error, not a successful help; with no topic words the loop is
    // skipped and the root is described.
    if (sub == nullptr) return UnknownCommandError(app, word);
    app = sub;
  }
  // The formatter directly: App::help would describe the help command itself.
  std::cout << app->get_formatter()->make_help(app, CommandPath(app), CLI::AppFormatMode::Normal);
  return 0;
}

}  // namespace vk::device
