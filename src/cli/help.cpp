// Help and usage texts. Their layout is fixed to the byte: section order,
// the blank lines between sections, the name field of "Available Commands"
// and the description column of "Flags".
#include <algorithm>
#include <string>
#include <vector>

#include "cli/command_impl.hpp"

namespace burrow::cli {

namespace {

// Least width of the name field in "Available Commands"; a longer listed name widens it for every
// row. With names "add" and "completion" the field stays 11, so "add" gets eight blanks, then the
// one separating blank before its short text.
constexpr std::size_t kMinNamePadding = 11;

// Drops only trailing blanks, tabs and line ends; used to cut the last line feed from the flag
// list and trailing space from the help text.
std::string TrimRight(std::string s) {
  while (!s.empty() && std::string_view(" \t\n\r\v\f").find(s.back()) != std::string_view::npos) {
    s.pop_back();
  }
  return s;
}

// Never cuts: a text as wide as the width, or wider, comes back unchanged.
std::string PadRight(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// One line a flag, in order of name. The descriptions share one column,
// three blanks past the longest "  -x, --name type" prefix.
std::string FlagUsages(const std::vector<Flag>& flags) {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::vector<std::string> prefixes;
  std::size_t widest = 0;
  for (const Flag* f : sorted) {
    // Flags without a short form are indented by six blanks, the width of "  -x, ", so every long
    // name starts in the same column.
    std::string p = f->shorthand ? std::string("  -") + f->shorthand + ", --" + f->name
                                 : "      --" + f->name;
    if (f->type == FlagType::Int) p += " int";
    if (f->type == FlagType::String) p += " string";
    if (f->type == FlagType::StringArray) p += " strings";
    widest = std::max(widest, p.size());
    prefixes.push_back(std::move(p));
  }

  std::string out;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const Flag& f = *sorted[i];
    // With the widest prefix "  -p, --port int" (16 characters), every description starts three
    // blanks later, at column 19.
    out += PadRight(prefixes[i], widest + 3) + f.help;
    if (!f.DefaultIsZero()) {
      // Only string defaults are quoted; ints and the other types show defaultText as it is.
      out += " (default " + (f.type == FlagType::String ? Quote(f.defaultText) : f.defaultText) +
             ")";
    }
    out += '\n';
  }
  return TrimRight(std::move(out));
}

}  // namespace

std::string UsageBlock(const Command& cmd) {
  const Command::Impl& c = cmd.impl();
  // Decides three parts at once: the "[command]" usage line, the command list and the closing
  // hint.
  const bool listsCommands = c.HasAvailableSubCommands();

  std::string out = "Usage:";
  if (c.Runnable()) out += "\n  " + c.UseLine();
  if (listsCommands) out += "\n  " + c.CommandPath() + " [command]";

  if (listsCommands) {
    std::vector<const Command::Impl*> listed;
    std::size_t padding = kMinNamePadding;
    for (Command* child : c.SortedChildren()) {
      const Command::Impl& ci = child->impl();
      // Unavailable children are left out, but a help command stays listed even when it is not
      // available.
      if (!ci.IsAvailable() && !ci.IsHelpCommand()) continue;
      listed.push_back(&ci);
      padding = std::max(padding, ci.Name().size());
    }
    out += "\n\nAvailable Commands:";
    for (const auto* ci : listed) out += "\n  " + PadRight(ci->Name(), padding) + " " + ci->shortText;
  }

  if (!c.flags.empty()) out += "\n\nFlags:\n" + FlagUsages(c.flags);

  if (listsCommands) {
    out += "\n\nUse \"" + c.CommandPath() + " [command] --help\" for more information about a command.";
  }
  out += "\n";
  return out;
}

std::string HelpText(const Command& cmd) {
  const Command::Impl& c = cmd.impl();
  std::string out;
  // A long text replaces the short one; trimming keeps exactly one blank line before "Usage:".
  std::string text = TrimRight(c.longText.empty() ? c.shortText : c.longText);
  if (!text.empty()) out = text + "\n\n";
  // A command with neither a run function nor children shows only its text; with no text either,
  // the result is empty.
  if (c.Runnable() || !c.children.empty()) out += UsageBlock(cmd);
  return out;
}

}  // namespace burrow::cli
