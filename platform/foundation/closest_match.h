// Finding what a misspelt word meant among known words: the commands and
// options of the command line, the members and labels of a record.
// Thread-safe: no state.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vk {

// The number of single-letter insertions, deletions and replacements, and
// swaps of two neighbouring letters, that turn `a` into `b`, ignoring the
// case of ASCII letters.
std::size_t EditDistance(const std::string& a, const std::string& b);

// The candidate closest to `word` (by edit distance, ignoring case) if it is
// close enough to be a likely misspelling (a third of the longer word's
// letters changed at most, one letter in a short word), or a candidate that
// `word` begins; empty otherwise.
std::string ClosestMatch(const std::string& word, const std::vector<std::string>& candidates);

}  // namespace vk
