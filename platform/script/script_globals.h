// Every global the host adds to a script context, with what it does: the
// source of the globals table of the script interface document. A test keeps
// it equal to what a context really holds (every added global described,
// every described one present).
#pragma once

#include <span>
#include <string>

namespace vk::script {

struct ScriptGlobal {
  const char* globals;  // the global names the row covers, separated by spaces
  const char* names;    // what the row shows in its first column (Markdown)
  const char* meaning;  // Markdown
};

std::span<const ScriptGlobal> ScriptGlobals();

// The Markdown table of ScriptGlobals(), with its header row.
std::string ScriptGlobalsMarkdown();

// How console and the host's error reports show values and stacks
// (Markdown, ending with a blank line).
std::string ScriptValuesMarkdown();

}  // namespace vk::script
