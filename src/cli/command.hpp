#pragma once
// A small command/flag parser with generated help, usage, version and
// completion. Its texts, ordering, alignment, suggestions and integer reading
// are fixed to the byte, so it is our own code rather than a library.
// Pure: output goes to the sinks it is given, nothing here touches a stream.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace burrow::cli {

using Sink = std::function<void(std::string_view)>;
struct Streams {
  Sink out;
  Sink err;
};

class Command {
 public:
  using RunFunc =
      std::function<MaybeError(Command& cmd, const std::vector<std::string>& args)>;

  Command(std::string use, std::string shortText);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  void SetRun(RunFunc run);
  void SetVersion(std::string version);
  // The text help shows above the usage instead of the short text.
  void SetLongText(std::string text);
  Command& AddCommand(std::unique_ptr<Command> child);

  void AddIntFlag(std::string name, char shorthand, std::int64_t defaultValue,
                  std::string help);
  void AddStringFlag(std::string name, char shorthand, std::string defaultValue,
                     std::string help);
  void AddBoolFlag(std::string name, char shorthand, std::string help);
  // A repeatable text flag: `--name a --name b` gives {"a", "b"}; a value is
  // taken whole (commas are not separators). Help shows its type as
  // "strings"; the default is the empty list.
  void AddStringArrayFlag(std::string name, char shorthand, std::string help);
  void MarkRequired(std::string_view name);

  // Values after parsing (the default when not given).
  std::int64_t GetInt(std::string_view name) const;
  std::string GetString(std::string_view name) const;
  bool GetBool(std::string_view name) const;
  std::vector<std::string> GetStringArray(std::string_view name) const;
  // Whether the flag was written on the command line (even as "").
  bool Changed(std::string_view name) const;

  struct Impl;
  Impl& impl() { return *impl_; }
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Runs the parser on root with the process arguments (without the program
// name). Help, version and completion output go to streams.out; error
// reports ("Error: ...", the usage block) to streams.err. Returns the error
// that ended the run; main then writes its message once more.
MaybeError Execute(Command& root, const std::vector<std::string>& args,
                   const Streams& streams);

}  // namespace burrow::cli
