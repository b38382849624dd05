// "Did you mean this?" for a mistyped command word: listed subcommands
// within two edits of the word, or starting with it, case ignored.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "cli/command_impl.hpp"
#include "common/ascii.hpp"

namespace burrow::cli {

namespace {

constexpr std::size_t kMaxSuggestionDistance = 2;


}  // namespace

// Edit distance on bytes, one row at a time.
std::size_t Levenshtein(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string Suggestions(const Command& cmd, std::string_view typed) {
  const std::string word = LowerAscii(typed);
  std::string out;
  for (Command* child : cmd.impl().SortedChildren()) {
    const Command::Impl& ci = child->impl();
    if (!ci.IsAvailable()) continue;  // hidden commands and help are never offered
    const std::string name = LowerAscii(ci.Name());
    if (Levenshtein(word, name) <= kMaxSuggestionDistance || name.starts_with(word)) {
      if (out.empty()) out = "\n\nDid you mean this?\n";
      out += "\t" + ci.Name() + "\n";
    }
  }
  return out;
}

}  // namespace burrow::cli
