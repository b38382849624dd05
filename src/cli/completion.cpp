// The `completion` command and the hidden request command behind the
// generated scripts.
//
// A script calls the program back as
//   <program> __complete <words before the cursor...> <word at the cursor>
// (or __completeNoDesc) and reads one candidate a line, "name" or
// "name<TAB>description", then a last line ":<directive>". The directive is
// a sum of bits: 1 nothing can be completed here, 2 add no space after the
// candidate, 4 do not fall back to file names. The candidates are already
// filtered by the word at the cursor; the shells only show them.
#include <algorithm>
#include <string>
#include <vector>

#include "cli/command_impl.hpp"

namespace burrow::cli {

namespace {

enum Directive : int {
  kDirectiveError = 1,
  kDirectiveNoSpace = 2,  // part of the protocol; no candidate of ours needs it yet
  kDirectiveNoFile = 4,
};

struct Candidate {
  std::string name;
  std::string description;
};

struct Completion {
  std::vector<Candidate> candidates;
  int directive = kDirectiveNoFile;
};

bool Listed(const Command::Impl& c) { return c.IsAvailable() || c.IsHelpCommand(); }

void AddSubcommands(const Command& parent, std::string_view cur, Completion& out) {
  for (Command* child : parent.impl().SortedChildren()) {
    const Command::Impl& ci = child->impl();
    if (Listed(ci) && ci.Name().starts_with(cur)) out.candidates.push_back({ci.Name(), ci.shortText});
  }
}

// Whether the word before the cursor is a flag still waiting for its value
// ("--port", "-p", "-hp").
bool WantsValue(Command::Impl& c, const std::string& word) {
  if (word.size() > 2 && word.starts_with("--")) {
    if (word.find('=') != std::string::npos) return false;
    const Flag* f = c.FindFlag(std::string_view(word).substr(2));
    return f != nullptr && f->type != FlagType::Bool;
  }
  if (word.size() < 2 || word[0] != '-' || word[1] == '-') return false;
  for (std::size_t i = 1; i < word.size(); ++i) {
    const Flag* f = c.FindShorthand(word[i]);
    if (f == nullptr) return false;
    if (f->type != FlagType::Bool) return i + 1 == word.size();  // else the value is attached
  }
  return false;
}

// Flags already on the line are not offered again, except repeatable ones,
// which may well be given once more.
std::vector<const Flag*> GivenFlags(Command::Impl& c, const std::vector<std::string>& words) {
  std::vector<const Flag*> given;
  for (const auto& w : words) {
    if (w == "--") break;
    if (w.size() > 2 && w.starts_with("--")) {
      const Flag* f = c.FindFlag(w.substr(2, w.find('=') - 2));
      if (f && f->type != FlagType::StringArray) given.push_back(f);
    } else if (w.size() >= 2 && w[0] == '-') {
      for (std::size_t i = 1; i < w.size(); ++i) {
        const Flag* f = c.FindShorthand(w[i]);
        if (f == nullptr) break;
        if (f->type != FlagType::StringArray) given.push_back(f);
        if (f->type != FlagType::Bool) break;  // the rest is its value
      }
    }
  }
  return given;
}

Completion Complete(Command& root, const std::vector<std::string>& words, std::string_view cur) {
  Completion out;
  auto found = Find(root, words);
  if (!found) return {{}, kDirectiveError};  // an unknown command: nothing fits
  Command& cmd = *found->cmd;
  Command::Impl& c = cmd.impl();
  c.AddHelpFlag();
  c.AddVersionFlag();
  const std::vector<std::string>& rest = found->args;
  const bool flagsEnded = std::find(rest.begin(), rest.end(), "--") != rest.end();

  if (!flagsEnded && !rest.empty() && WantsValue(c, rest.back())) return out;  // values are free text

  if (!flagsEnded && cur.starts_with("-")) {
    if (cur.find('=') != std::string_view::npos) return out;
    const auto given = GivenFlags(c, rest);
    std::vector<const Flag*> flags;
    for (const auto& f : c.flags) {
      if (std::find(given.begin(), given.end(), &f) == given.end()) flags.push_back(&f);
    }
    std::sort(flags.begin(), flags.end(),
              [](const Flag* a, const Flag* b) { return a->name < b->name; });
    const bool offerShort = cur == "-" || (cur.size() == 2 && cur[1] != '-');
    for (const Flag* f : flags) {
      const std::string longForm = "--" + f->name;
      if (longForm.starts_with(cur)) out.candidates.push_back({longForm, f->help});
      if (offerShort && f->shorthand != 0) {
        const std::string shortForm = std::string("-") + f->shorthand;
        if (shortForm.starts_with(cur)) out.candidates.push_back({shortForm, f->help});
      }
    }
    return out;
  }

  if (c.IsHelpCommand()) {
    // `help` takes a command path: walk it, then offer the next level.
    const Command* target = &root;
    for (const auto& w : rest) {
      const Command* next = target->impl().Child(w);
      if (next == nullptr || !Listed(next->impl())) return out;
      target = next;
    }
    AddSubcommands(*target, cur, out);
    return out;
  }
  AddSubcommands(cmd, cur, out);
  return out;
}

MaybeError RunCompleteRequest(Command& self, const std::vector<std::string>& args) {
  const bool descriptions = self.impl().calledAs != kCompleteRequestNoDesc;
  std::vector<std::string> words = args;
  std::string cur;
  if (!words.empty()) {
    cur = words.back();
    words.pop_back();
  }
  const Completion result = Complete(*self.impl().Root(), words, cur);
  std::string text;
  for (const auto& cand : result.candidates) {
    text += cand.name;
    // One line a candidate: a description stops at its first line feed.
    const std::string desc = cand.description.substr(0, cand.description.find('\n'));
    if (descriptions && !desc.empty()) text += "\t" + desc;
    text += "\n";
  }
  text += ":" + std::to_string(result.directive) + "\n";
  self.impl().Out().out(text);
  return std::nullopt;
}

}  // namespace

std::unique_ptr<Command> NewCompleteRequestCommand() {
  auto cmd = std::make_unique<Command>(std::string(kCompleteRequest),
                                       "Request shell completion choices for the given words");
  Command::Impl& c = cmd->impl();
  c.aliases = {std::string(kCompleteRequestNoDesc)};
  c.hidden = true;
  c.disableFlagParsing = true;  // the words, flags included, are what is being completed
  cmd->SetRun(RunCompleteRequest);
  return cmd;
}

std::unique_ptr<Command> NewCompletionCommand() {
  auto completion = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell");
  struct Shell {
    const char* name;
    std::string (*script)(const Command& root, bool descriptions);
  };
  constexpr Shell shells[] = {{"bash", BashScript},
                              {"zsh", ZshScript},
                              {"fish", FishScript},
                              {"powershell", PowerShellScript}};
  for (const Shell& shell : shells) {
    auto sub = std::make_unique<Command>(
        shell.name, std::string("Generate the autocompletion script for ") + shell.name);
    sub->AddBoolFlag("no-descriptions", 0, "disable completion descriptions");
    sub->SetRun([script = shell.script](Command& self,
                                        const std::vector<std::string>&) -> MaybeError {
      const bool descriptions = !self.GetBool("no-descriptions");
      self.impl().Out().out(script(*self.impl().Root(), descriptions));
      return std::nullopt;
    });
    completion->AddCommand(std::move(sub));
  }
  return completion;
}

}  // namespace burrow::cli
