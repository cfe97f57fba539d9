/*
 * Parses the command line with CLI11 and turns its failures into one-line usage errors. When the
 * library throws, Parse walks the raw arguments again to find the first word or option that no
 * command knows, and only if there is none falls back on the library's message. The walks, the
 * suggestions and the help output all read the command tree under root_, so the commands must be
 * registered before Parse. Parse itself adds the help command, so it is to be called once.
 */
#include "device/command_line.h"

#include <algorithm>
#include <cctype>
#include <iostream>

namespace vk::device {
int UsageError(const std::string& message) {
  std::cerr << "veskora-host: " << message << "\n";
  return kExitUsage;
}

namespace {

constexpr const char* kProgram = "veskora-host";

// The filter matters: without one, CLI11 answers only the subcommands that were parsed, not all
// that are registered.
std::vector<CLI::App*> Subcommands(CLI::App* app) {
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
  // Stops at the root, which has no parent; kProgram stands in for its name. The parts are
  // gathered innermost first and so are joined in reverse.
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

// Levenshtein distance kept in a single row: after round i, row[j] is the cost of turning the
// first i letters of `a` into the first j of `b`. "dmp" to "dump" costs 1, the inserted u.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before it is overwritten, as it is the diagonal neighbour of the next column.
      const std::size_t above = row[j];
      // The cast is needed because tolower is undefined for negative char values other than EOF.
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Every command of the tree under `app` that has an option named `name`.
void CommandsWithOption(CLI::App* app, const std::string& name, std::vector<std::string>& out) {
  // The options of `app` itself are not examined. Called with the root this loses nothing, since
  // UnknownCommand already looks options up through the parents as far as the root.
  for (CLI::App* sub : Subcommands(app)) {
    for (const CLI::Option* opt : sub->get_options()) {
      if (opt->check_name(name)) {
        out.push_back(CommandPath(sub));
        break;
      }
    }
    CommandsWithOption(sub, name, out);
  }
}

}  // namespace

std::string CountOf(std::size_t n, const std::string& singular, const std::string& plural) {
  return std::to_string(n) + " " +
         (n == 1 ? singular : plural.empty() ? singular + "s" : plural);
}

std::string ClosestMatch(const std::string& word, const std::vector<std::string>& candidates) {
  std::string best;
  std::size_t best_distance = std::string::npos;
  for (const std::string& c : candidates) {
    const std::size_t d = EditDistance(word, c);
    // Strictly less, so the earlier candidate wins a tie.
    if (d < best_distance) {
      best = c;
      best_distance = d;
    }
  }
  // A misspelling: a third of the longer word's letters changed at most (one
  // letter in a short word), or the word a prefix of the candidate.
  const std::size_t allowed = std::max<std::size_t>(1, std::max(word.size(), best.size()) / 3);
  if (best.empty()) return best;
  if (best_distance <= allowed) return best;
  // Serves abbreviations, which are too far away by distance. With deny, restrict and reset, "re"
  // is nearest to deny at 3, over the allowed 1; the first candidate starting with "re" is then
  // answered, restrict. Unlike the distance, this comparison heeds case.
  if (word.size() >= 2 && best.size() > word.size()) {
    for (const std::string& c : candidates) {
      if (c.compare(0, word.size(), word) == 0) return c;
    }
  }
  return {};
}

CommandLine::CommandLine(CLI::App& root, const std::string& version) : root_(root) {
  root_.name(kProgram);
  root_.set_version_flag("--version", std::string(kProgram) + " " + version,
                         "print the version and exit");
}

std::optional<std::pair<const CLI::App*, std::string>> CommandLine::UnknownCommand(
    const std::vector<std::string>& args) const {
  CLI::App* app = &root_;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // What follows "--" is positional, so it cannot name a command or an option.
    if (a == "--") break;
    if (a.size() > 1 && a[0] == '-') {
      const auto eq = a.find('=');
      const std::string name = a.substr(0, eq);
      const CLI::Option* opt = nullptr;
      // Searches outwards through the parents, because commands with fallthrough accept an outer
      // command's options after their own name.
      for (CLI::App* p = app; p != nullptr && opt == nullptr; p = p->get_parent()) {
        opt = p->get_option_no_throw(name);
      }
      if (opt == nullptr) return std::make_pair(app, name);
      // For "--ids A,B" the value is the next word and must not be taken for a command;
      // "--ids=A,B" carries it along, and a flag has none.
      if (eq == std::string::npos && opt->get_items_expected_max() > 0) ++i;  // its value
      continue;
    }
    const std::vector<CLI::App*> subs = Subcommands(app);
    if (subs.empty()) continue;  // an argument of a command
    CLI::App* sub = FindSubcommand(app, a);
    if (sub == nullptr) return std::make_pair(app, a);
    app = sub;
  }
  return std::nullopt;
}

// Passes over words that name no subcommand, such as options and values. It only chooses which
// command an error message refers to.
CLI::App* CommandLine::DeepestCommand(const std::vector<std::string>& args) const {
  CLI::App* app = &root_;
  for (const std::string& a : args) {
    if (CLI::App* sub = FindSubcommand(app, a)) app = sub;
  }
  return app;
}

std::optional<int> CommandLine::Parse(int argc, char** argv) {
  // Added last, so that it is listed after the commands.
  help_ = root_.add_subcommand("help", "print the usage of the program or of COMMAND");
  help_->add_option("command", help_topic_, "a command, with its subcommands (device kv get)");
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    root_.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help and --version by throwing too, with exit code 0; exit() prints the text
    // and answers that code.
    if (e.get_exit_code() == 0) return root_.exit(e);  // --help, --version
    if (auto unknown = UnknownCommand(args)) {
      // UnknownCommand hands out a const pointer, but the tree is reached through the non-const
      // root_, so casting the const away is valid.
      CLI::App* app = const_cast<CLI::App*>(unknown->first);
      const std::string& word = unknown->second;
      if (word.size() > 1 && word[0] == '-') {
        std::vector<std::string> owners;
        CommandsWithOption(&root_, word, owners);
        return UsageError("unknown option " + word + " for \"" + CommandPath(app) + "\"; " +
                          (owners.empty() ? "see \"" + CommandPath(app) + " --help\""
                                          : "it is an option of \"" + Join(owners, "\", \"") +
                                                "\" only"));
      }
      return UnknownCommandError(app, word);
    }
    CLI::App* app = DeepestCommand(args);
    const std::string what = e.what();
    // RequiredError also covers missing arguments, so the text of the message tells a missing
    // subcommand apart.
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

// Follows the words of the topic down the tree: "help device kv" describes kv, and no words
// describe the program. A word that names no subcommand is a usage error, not a help page.
int CommandLine::Help() const {
  CLI::App* app = &root_;
  for (const std::string& word : help_topic_) {
    CLI::App* sub = FindSubcommand(app, word);
    if (sub == nullptr) return UnknownCommandError(app, word);
    app = sub;
  }
  // The formatter directly: App::help would describe the help command itself.
  std::cout << app->get_formatter()->make_help(app, CommandPath(app), CLI::AppFormatMode::Normal);
  return 0;
}

}  // namespace vk::device
