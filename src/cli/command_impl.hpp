#pragma once
// The parser's inside: what a command holds, and the helpers that the
// parsing, help and completion files share. Not part of the public
// interface; only src/cli and its tests include it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "common/quote.hpp"

namespace burrow::cli {

// StringArray: repeatable; each occurrence appends one value (no comma
// splitting), and the default is the empty list.
enum class FlagType { Bool, Int, String, StringArray };

struct Flag {
  std::string name;
  char shorthand = 0;  // 0: no short form
  FlagType type = FlagType::String;
  std::string help;
  std::string defaultText;  // as help shows it; for ints the decimal form
  std::int64_t defaultInt = 0;

  // The parsed value; reset to the default before each parse.
  std::string text;
  std::vector<std::string> values;  // StringArray: every value given, in order
  std::int64_t intValue = 0;
  bool boolValue = false;
  bool changed = false;  // written on the command line (even as "")
  bool required = false;

  void Reset();
  bool DefaultIsZero() const;
  // "-p, --port" as in error messages.
  std::string DisplayName() const;
};

struct Command::Impl {
  std::string use;
  std::string shortText;
  std::string longText;
  std::string version;
  RunFunc run;
  std::vector<std::string> aliases;
  bool hidden = false;
  // Hands every word to the run function untouched (the completion request
  // must see flags as words, not parse them).
  bool disableFlagParsing = false;

  // The name or alias that chose this command on the command line.
  std::string calledAs;
  // Set on the root while Execute runs, so that the parser's own commands
  // (help, completion) can write.
  const Streams* streams = nullptr;

  Command* self = nullptr;
  Command* parent = nullptr;
  std::vector<std::unique_ptr<Command>> children;
  std::vector<Flag> flags;  // in order of definition

  std::string Name() const;  // first word of use
  std::string CommandPath() const;
  std::string UseLine() const;
  bool Runnable() const { return static_cast<bool>(run); }
  bool IsHelpCommand() const;
  // Shown in "Available Commands" and offered as a suggestion.
  bool IsAvailable() const;
  bool HasAvailableSubCommands() const;
  // Children in order of name.
  std::vector<Command*> SortedChildren() const;
  Command* Child(std::string_view nameOrAlias) const;
  Command* Root();
  const Command* Root() const;
  const Streams& Out() const;  // the root's streams

  Flag* FindFlag(std::string_view name);
  const Flag* FindFlag(std::string_view name) const;
  Flag* FindShorthand(char c);
  Flag& AddFlag(Flag flag);
  void AddHelpFlag();
  void AddVersionFlag();
  void AddParserBoolFlag(std::string name, char letter);
};

// Where the words choose a command: the command and the words left for it
// (the command names removed).
struct FindResult {
  Command* cmd = nullptr;
  std::vector<std::string> args;
};
Result<FindResult> Find(Command& root, const std::vector<std::string>& args);

// Help and usage texts.
std::string HelpText(const Command& cmd);
std::string UsageBlock(const Command& cmd);

// Texts in the quoted forms of the messages: %q for a text and a single
// character, %#q for a list of texts.

// Integer and boolean reading of flag values. The error is the reason only
// (for example `parsing "abc": invalid syntax`).
Result<std::int64_t> ParseInt(std::string_view text);
Result<bool> ParseBool(std::string_view text);

// "\n\nDid you mean this?\n\t...\n" for a mistyped subcommand of cmd, or "".
std::string Suggestions(const Command& cmd, std::string_view typed);
std::size_t Levenshtein(std::string_view a, std::string_view b);

// The `completion` command with its four shells, and the hidden request
// command that the generated scripts call back.
std::unique_ptr<Command> NewCompletionCommand();
std::unique_ptr<Command> NewCompleteRequestCommand();
inline constexpr std::string_view kCompleteRequest = "__complete";
inline constexpr std::string_view kCompleteRequestNoDesc = "__completeNoDesc";

// Generated scripts; exposed for tests.
std::string BashScript(const Command& root, bool descriptions);
std::string ZshScript(const Command& root, bool descriptions);
std::string FishScript(const Command& root, bool descriptions);
std::string PowerShellScript(const Command& root, bool descriptions);

}  // namespace burrow::cli
