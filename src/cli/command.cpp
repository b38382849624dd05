/*
 * Implements a command-tree parser. Each Command keeps its data in an Impl reached through impl(),
 * and children link back through parent, so names, paths and output streams are resolved by
 * walking to the root. Execute installs the streams on the root for the length of the call and
 * adds help and completion commands when absent. Find then walks words down to the deepest
 * matching command, and Run parses that command's flags, handles help and version, checks required
 * flags and calls its run function. Help and version flags are added only just before parsing, so
 * their short letters go only to commands that have not claimed them.
 */
#include "cli/command.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

#include "cli/command_impl.hpp"

namespace burrow::cli {

// ---- Flag ----

void Flag::Reset() {
  // ParseFlags resets every flag first, so a second Execute on the same tree starts again from the
  // defaults.
  text = defaultText;
  values.clear();
  intValue = defaultInt;
  boolValue = false;
  changed = false;
}

bool Flag::DefaultIsZero() const {
  switch (type) {
    case FlagType::Bool: return true;  // bool flags always start false here
    case FlagType::Int: return defaultInt == 0;
    case FlagType::String: return defaultText.empty();
    case FlagType::StringArray: return true;  // always starts as the empty list
  }
  return true;
}

std::string Flag::DisplayName() const {
  // shorthand 0 means no short form: "--port" versus "-p, --port".
  if (shorthand == 0) return "--" + name;
  return std::string("-") + shorthand + ", --" + name;
}

// ---- Command::Impl ----

std::string Command::Impl::Name() const {
  // The use text up to the first space: "help [command]" gives "help"; with no space, find returns
  // npos and the whole text is taken.
  return use.substr(0, use.find(' '));
}

std::string Command::Impl::CommandPath() const {
  // Recurses to the root, so a grandchild reads "root mid leaf".
  if (parent == nullptr) return Name();
  return parent->impl().CommandPath() + " " + Name();
}

std::string Command::Impl::UseLine() const {
  // The use text after the name ("[command]" of help) stays in the line.
  std::string line = parent ? parent->impl().CommandPath() + " " + use : use;
  // " [flags]" is added once, only when the command has flags and its use text does not already
  // mention them.
  if (!flags.empty() && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

bool Command::Impl::IsHelpCommand() const {
  // Only a direct child of the root named help counts, so a deeper "help" subcommand is listed
  // like any other.
  return parent != nullptr && parent->impl().parent == nullptr && Name() == "help";
}

bool Command::Impl::IsAvailable() const {
  if (hidden || IsHelpCommand()) return false;
  // A command with no run function counts only when some child is available, so groups with
  // nothing to offer drop out of listings.
  return Runnable() || HasAvailableSubCommands();
}

bool Command::Impl::HasAvailableSubCommands() const {
  return std::any_of(children.begin(), children.end(),
                     [](const auto& c) { return c->impl().IsAvailable(); });
}

std::vector<Command*> Command::Impl::SortedChildren() const {
  std::vector<Command*> out;
  for (const auto& c : children) out.push_back(c.get());
  // stable_sort keeps insertion order among children of equal name.
  std::stable_sort(out.begin(), out.end(), [](Command* a, Command* b) {
    return a->impl().Name() < b->impl().Name();
  });
  return out;
}

Command* Command::Impl::Child(std::string_view word) const {
  for (const auto& c : children) {
    const Impl& ci = c->impl();
    // Children are tried in insertion order, each by name and then by alias, so the first match
    // wins.
    if (ci.Name() == word) return c.get();
    if (std::find(ci.aliases.begin(), ci.aliases.end(), word) != ci.aliases.end()) {
      return c.get();
    }
  }
  return nullptr;
}

Command* Command::Impl::Root() {
  Command* c = self;
  while (c->impl().parent != nullptr) c = c->impl().parent;
  return c;
}

const Command* Command::Impl::Root() const {
  const Command* c = self;
  while (c->impl().parent != nullptr) c = c->impl().parent;
  return c;
}

const Streams& Command::Impl::Out() const {
  const Streams* s = Root()->impl().streams;
  assert(s != nullptr && "the parser's commands write only while Execute runs");
  return *s;
}

Flag* Command::Impl::FindFlag(std::string_view name) {
  for (auto& f : flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const Flag* Command::Impl::FindFlag(std::string_view name) const {
  for (const auto& f : flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Flag* Command::Impl::FindShorthand(char c) {
  // 0 stands for "no short form" and must not match flags that have none.
  if (c == 0) return nullptr;
  for (auto& f : flags) {
    if (f.shorthand == c) return &f;
  }
  return nullptr;
}

Flag& Command::Impl::AddFlag(Flag flag) {
  // FindShorthand(0) returns null, so flags without a short form never collide with each other
  // here.
  assert(FindFlag(flag.name) == nullptr && FindShorthand(flag.shorthand) == nullptr);
  // Copies the default into the live fields, so a new flag reads its default before any parse.
  flag.Reset();
  flags.push_back(std::move(flag));
  return flags.back();
}

void Command::Impl::AddHelpFlag() {
  // A command that defines its own "help" flag keeps it unchanged.
  if (FindFlag("help") == nullptr) AddParserBoolFlag("help", 'h');
}

void Command::Impl::AddVersionFlag() {
  if (!version.empty() && FindFlag("version") == nullptr) AddParserBoolFlag("version", 'v');
}

// A flag the parser adds of its own: boolean, "<name> for <command>", its
// short form only when the command has not taken the letter itself.
void Command::Impl::AddParserBoolFlag(std::string name, char letter) {
  Flag f;
  // The long flag is still added when the letter is taken; it just has no short form.
  f.shorthand = FindShorthand(letter) ? 0 : letter;
  f.type = FlagType::Bool;
  f.help = name + " for " + Name();
  f.name = std::move(name);
  f.defaultText = "false";
  AddFlag(std::move(f));
}

// ---- Command ----

Command::Command(std::string use, std::string shortText) : impl_(std::make_unique<Impl>()) {
  impl_->use = std::move(use);
  impl_->shortText = std::move(shortText);
  // self lets Impl methods such as Root and Out start from the owning Command.
  impl_->self = this;
}

Command::~Command() = default;

void Command::SetRun(RunFunc run) { impl_->run = std::move(run); }
void Command::SetVersion(std::string version) { impl_->version = std::move(version); }
void Command::SetLongText(std::string text) { impl_->longText = std::move(text); }

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->impl_->parent = this;
  impl_->children.push_back(std::move(child));
  return *impl_->children.back();
}

void Command::AddIntFlag(std::string name, char shorthand, std::int64_t defaultValue,
                         std::string help) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.type = FlagType::Int;
  f.help = std::move(help);
  f.defaultInt = defaultValue;
  // The default shown in help is the number in decimal.
  f.defaultText = std::to_string(defaultValue);
  impl_->AddFlag(std::move(f));
}

void Command::AddStringFlag(std::string name, char shorthand, std::string defaultValue,
                            std::string help) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.type = FlagType::String;
  f.help = std::move(help);
  f.defaultText = std::move(defaultValue);
  impl_->AddFlag(std::move(f));
}

void Command::AddBoolFlag(std::string name, char shorthand, std::string help) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.type = FlagType::Bool;
  f.help = std::move(help);
  f.defaultText = "false";
  impl_->AddFlag(std::move(f));
}

void Command::AddStringArrayFlag(std::string name, char shorthand, std::string help) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.type = FlagType::StringArray;
  f.help = std::move(help);
  impl_->AddFlag(std::move(f));
}

void Command::MarkRequired(std::string_view name) {
  Flag* f = impl_->FindFlag(name);
  assert(f != nullptr && "MarkRequired on a flag that is not defined");
  // Without asserts, an undefined name is ignored.
  if (f) f->required = true;
}

// Reads of flags the command does not have give the type's zero value, the
// way a program that ignores the read's error would see it.
std::int64_t Command::GetInt(std::string_view name) const {
  const Flag* f = impl_->FindFlag(name);
  // A flag of another type also reads as zero, like a missing one.
  return f && f->type == FlagType::Int ? f->intValue : 0;
}

std::string Command::GetString(std::string_view name) const {
  const Flag* f = impl_->FindFlag(name);
  return f && f->type == FlagType::String ? f->text : std::string();
}

bool Command::GetBool(std::string_view name) const {
  const Flag* f = impl_->FindFlag(name);
  return f && f->type == FlagType::Bool ? f->boolValue : false;
}

std::vector<std::string> Command::GetStringArray(std::string_view name) const {
  const Flag* f = impl_->FindFlag(name);
  return f && f->type == FlagType::StringArray ? f->values : std::vector<std::string>();
}

bool Command::Changed(std::string_view name) const {
  const Flag* f = impl_->FindFlag(name);
  return f && f->changed;
}

// ---- finding the command ----

namespace {

bool IsBoolFlag(Command::Impl& c, std::string_view name) {
  const Flag* f = c.FindFlag(name);
  return f && f->type == FlagType::Bool;
}

bool IsBoolShorthand(Command::Impl& c, char ch) {
  const Flag* f = c.FindShorthand(ch);
  return f && f->type == FlagType::Bool;
}

// Index of the first word that names a command, skipping flags and their
// values, or npos.
//
// A command's flags are only known once the command is found, so a flag
// written before the subcommand's name (`-p 3000 share`) cannot be looked
// up at the level above. A flag that is not known there as a boolean is
// therefore taken to have its value in the next word, unless it carries
// "=": that keeps "3000" from being read as a command name. The words are
// parsed properly later, by the command that is found.
std::size_t FirstCommandWord(Command::Impl& c, const std::vector<std::string>& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& s = words[i];
    // Words after "--" are never command names.
    if (s == "--") break;
    const bool hasEq = s.find('=') != std::string::npos;
    // In "--port 3000 share", "--port" is not a known boolean, so "3000" is skipped and index 2 is
    // returned.
    if (s.size() > 2 && s.starts_with("--") && !hasEq &&
        !IsBoolFlag(c, std::string_view(s).substr(2))) {
      ++i;
      continue;
    }
    // The same rule for one short flag: in "-p 3000 share", "3000" is skipped.
    if (s.size() == 2 && s[0] == '-' && s[1] != '-' && !IsBoolShorthand(c, s[1])) {
      ++i;
      continue;
    }
    // A lone "-" and a flag with "=" are skipped here without consuming the next word.
    if (!s.empty() && s[0] != '-') return i;
  }
  return std::string::npos;
}

}  // namespace

Result<FindResult> Find(Command& root, const std::vector<std::string>& args) {
  FindResult r{&root, args};
  for (;;) {
    Command::Impl& ci = r.cmd->impl();
    const std::size_t i = FirstCommandWord(ci, r.args);
    if (i == std::string::npos) break;
    // A word naming no child stops the descent; it stays as a positional for the current command.
    Command* child = ci.Child(r.args[i]);
    if (child == nullptr) break;
    // Records the word typed, which may be an alias rather than the name.
    child->impl().calledAs = r.args[i];
    // The child sees only the remaining flags and positionals.
    r.args.erase(r.args.begin() + static_cast<std::ptrdiff_t>(i));
    r.cmd = child;
  }
  // Only the root checks its words: below it, words that choose nothing
  // are positional and go to the run function.
  Command::Impl& ci = r.cmd->impl();
  // A root with no children treats every word as positional.
  if (ci.parent == nullptr && !ci.children.empty()) {
    const std::size_t i = FirstCommandWord(ci, r.args);
    if (i != std::string::npos) {
      const std::string& word = r.args[i];
      return Error("unknown command " + Quote(word) + " for " + Quote(ci.CommandPath()) +
                   Suggestions(*r.cmd, word));
    }
  }
  return r;
}

// ---- parsing the flags ----

namespace {

MaybeError SetFlag(Flag& f, const std::string& value) {
  auto invalid = [&](const Error& reason) {
    return Error("invalid argument " + Quote(value) + " for " + Quote(f.DisplayName()) +
                 " flag: " + reason.message);
  };
  switch (f.type) {
    case FlagType::Int: {
      auto n = ParseInt(value);
      if (!n) return invalid(n.error());
      f.intValue = *n;
      // text holds the parsed number's decimal form, not the word as typed.
      f.text = std::to_string(*n);
      break;
    }
    case FlagType::Bool: {
      auto b = ParseBool(value);
      if (!b) return invalid(b.error());
      f.boolValue = *b;
      f.text = *b ? "true" : "false";
      break;
    }
    case FlagType::String:
      f.text = value;
      break;
    case FlagType::StringArray:
      f.values.push_back(value);
      break;
  }
  // Set for every explicit value, "--x=false" included, so Changed reports presence, not value.
  f.changed = true;
  return std::nullopt;
}

// Sets the flags found in args and returns the positional words.
Result<std::vector<std::string>> ParseFlags(Command::Impl& c,
                                            const std::vector<std::string>& args) {
  for (auto& f : c.flags) f.Reset();
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A lone "-" and any word not starting with '-' are positional.
    if (s.size() < 2 || s[0] != '-') {
      positional.push_back(s);
      continue;
    }
    if (s == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        args.end());
      break;
    }
    if (s[1] == '-') {
      const std::string body = s.substr(2);
      // Rejects "---x" and "--=x"; body is never empty here, since "--" was handled above.
      if (body[0] == '-' || body[0] == '=') return Error("bad flag syntax: " + s);
      const std::size_t eq = body.find('=');
      const std::string name = body.substr(0, eq);
      Flag* f = c.FindFlag(name);
      if (f == nullptr) return Error("unknown flag: --" + name);
      std::string value;
      if (eq != std::string::npos) {
        value = body.substr(eq + 1);
      } else if (f->type == FlagType::Bool) {
        value = "true";
      } else if (i + 1 < args.size()) {
        // A non-boolean takes the next word even when it starts with '-'.
        value = args[++i];
      } else {
        return Error("flag needs an argument: " + s);
      }
      if (auto err = SetFlag(*f, value)) return *err;
      continue;
    }
    // A cluster of short flags: "-hp3000", "-p=3000", "-p 3000".
    std::string shorthands = s.substr(1);
    // "-hp3000": h is boolean, so it becomes true and "p3000" remains; p is not boolean and has
    // text after it, so it takes "3000".
    while (!shorthands.empty()) {
      const char ch = shorthands[0];
      Flag* f = c.FindShorthand(ch);
      if (f == nullptr) {
        return Error("unknown shorthand flag: " + QuoteChar(static_cast<unsigned char>(ch)) +
                     " in -" + shorthands);
      }
      std::string value;
      if (shorthands.size() > 1 && shorthands[1] == '=') {
        value = shorthands.substr(2);
        shorthands.clear();
      } else if (f->type == FlagType::Bool) {
        value = "true";
        shorthands.erase(0, 1);
      } else if (shorthands.size() > 1) {
        value = shorthands.substr(1);
        shorthands.clear();
      } else if (i + 1 < args.size()) {
        value = args[++i];
        shorthands.clear();
      } else {
        return Error("flag needs an argument: " + QuoteChar(static_cast<unsigned char>(ch)) +
                     " in -" + shorthands);
      }
      if (auto err = SetFlag(*f, value)) return *err;
    }
  }
  return positional;
}

MaybeError CheckRequired(const Command::Impl& c) {
  std::vector<std::string> missing;
  for (const auto& f : c.flags) {
    if (f.required && !f.changed) missing.push_back(f.name);
  }
  if (missing.empty()) return std::nullopt;
  // Sorted so the message is stable: required flag(s) "name", "port" not set.
  std::sort(missing.begin(), missing.end());
  std::string names;
  for (const auto& n : missing) {
    if (!names.empty()) names += "\", \"";
    names += n;
  }
  return Error("required flag(s) \"" + names + "\" not set");
}

// Steps from the flags to the run function, for the command that was found.
MaybeError Run(Command& cmd, const std::vector<std::string>& args, const Streams& streams) {
  Command::Impl& c = cmd.impl();
  // The run function gets the raw words, flags included; help, version and required checks are all
  // skipped.
  if (c.disableFlagParsing) return c.run(cmd, args);

  c.AddHelpFlag();
  c.AddVersionFlag();
  auto positional = ParseFlags(c, args);
  if (!positional) return positional.error();

  // Help is checked before version, and both before the run function, so "-h -v" prints only help.
  if (cmd.GetBool("help")) {
    streams.out(HelpText(cmd));
    return std::nullopt;
  }
  if (!c.version.empty() && cmd.GetBool("version")) {
    streams.out(c.Name() + " version " + c.version + "\n");
    return std::nullopt;
  }
  // A command with no run function prints its help and succeeds.
  if (!c.Runnable()) {
    streams.out(HelpText(cmd));
    return std::nullopt;
  }
  if (auto err = CheckRequired(c)) return err;
  return c.run(cmd, *positional);
}

// Keeps the hidden completion request command in the tree only while it is
// the command being run.
class TemporaryChild {
 public:
  TemporaryChild(Command& parent, std::unique_ptr<Command> child) : parent_(parent) {
    added_ = &parent.AddCommand(std::move(child));
  }
  ~TemporaryChild() {
    auto& kids = parent_.impl().children;
    // Removed by pointer identity once Execute returns, so later walks of the tree do not see it.
    std::erase_if(kids, [this](const auto& c) { return c.get() == added_; });
  }
  TemporaryChild(const TemporaryChild&) = delete;
  TemporaryChild& operator=(const TemporaryChild&) = delete;

 private:
  Command& parent_;
  Command* added_;
};

std::unique_ptr<Command> NewHelpCommand(const Command& root) {
  auto help = std::make_unique<Command>("help [command]", "Help about any command");
  help->impl().longText = "Help provides help for any command in the application.\nSimply type " +
                          root.impl().Name() + " help [path to command] for full details.";
  help->SetRun([](Command& self, const std::vector<std::string>& args) -> MaybeError {
    Command& root = *self.impl().Root();
    const Streams& streams = self.impl().Out();
    auto found = Find(root, args);
    // Find fails only at the root level for a word that names no command.
    if (!found) {
      // A wrong topic is not a failure: the run still ends with status 0.
      streams.err("Unknown help topic " + QuoteList(args) + "\n");
      streams.err(UsageBlock(root));
      return std::nullopt;
    }
    Command::Impl& target = found->cmd->impl();
    // Added as Run would add them, so the help text lists the same flags a real run accepts.
    target.AddHelpFlag();
    target.AddVersionFlag();
    streams.out(HelpText(*found->cmd));
    return std::nullopt;
  });
  return help;
}

}  // namespace

MaybeError Execute(Command& root, const std::vector<std::string>& args, const Streams& streams) {
  Command::Impl& r = root.impl();
  // Out() on any command of this tree finds the streams here; ClearStreams unsets them on every
  // return path.
  r.streams = &streams;
  struct ClearStreams {
    Command::Impl& r;
    ~ClearStreams() { r.streams = nullptr; }
  } clearStreams{r};

  if (r.Child("help") == nullptr) root.AddCommand(NewHelpCommand(root));
  if (r.Child("completion") == nullptr) root.AddCommand(NewCompletionCommand());
  std::optional<TemporaryChild> request;
  // The request command joins the tree only when it is the first word and no child already uses
  // that name.
  if (!args.empty() && (args[0] == kCompleteRequest || args[0] == kCompleteRequestNoDesc) &&
      r.Child(kCompleteRequest) == nullptr) {
    request.emplace(root, NewCompleteRequestCommand());
  }

  auto found = Find(root, args);
  if (!found) {
    const Error& err = found.error();
    streams.err("Error: " + err.message + "\n");
    streams.err("Run '" + r.CommandPath() + " --help' for usage.\n");
    return err;
  }
  Command& cmd = *found->cmd;
  if (auto err = Run(cmd, found->args, streams)) {
    streams.err("Error: " + err->message + "\n");
    // After a parse or run error, the usage of the command that failed follows the message.
    streams.err(UsageBlock(cmd) + "\n");
    return err;
  }
  return std::nullopt;
}

}  // namespace burrow::cli
