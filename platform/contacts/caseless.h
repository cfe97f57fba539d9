// Caseless matching for the address book's name and e-mail predicates, for
// every script, not only ASCII.
//
// Two texts match caselessly when their caseless forms are equal: canonical
// decomposition, Unicode full case folding (ICU's default folding), then
// canonical composition. So "élodie" matches "Élodie" whether either is
// stored precomposed or with a combining accent, "STRASSE" matches
// "straße", and "ΣΟΦΊΑ" matches "σοφία". Invalid UTF-8 reads as U+FFFD.
// ASCII text, the common case, takes a path without ICU and without
// allocating.
//
// Stateless apart from NameQuery's scratch space; a NameQuery belongs to one
// thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vk {

// The caseless form of a UTF-8 text, in UTF-8.
std::string CaselessForm(std::string_view utf8);

// Whether `text` matches a text whose caseless form is `folded`.
bool CaselessEquals(std::string_view text, std::string_view folded);

// A name search: its words (split at white space) in caseless form. A name
// matches when every word of the query begins a word of one of the name's
// parts, caselessly. A word "begins" another only at a character boundary:
// "e" does not begin "e" followed by a combining accent.
class NameQuery {
 public:
  explicit NameQuery(std::string_view text);

  bool empty() const { return words_.empty(); }
  const std::vector<std::string>& words() const { return words_; }

  // Whether the name with these parts (given, middle and family name, say)
  // matches. An empty query matches nothing.
  bool Matches(std::span<const std::string_view> parts);

 private:
  // Marks in found_ each query word that begins a word of `part`.
  void MarkWordsBegunIn(std::string_view part);
  void MarkWordsBegunInFolded(std::string_view folded);

  std::vector<std::string> words_;
  std::vector<char> found_;  // per query word, during Matches
};

}  // namespace vk
