// The agent's command line, parsed as main() parses it, with a run function
// for `share` that only records what it was given, so nothing is started.
// The input is the argument vector, one argument per NUL-separated piece.
// Properties:
//  - the same words give the same outcome (output, error, what `share` was
//    given) each time, on a fresh tree as main() builds one. (Not on a tree
//    that has parsed before: the help and version flags a run adds to a
//    command stay, and a later `-h word` then no longer takes "word" as the
//    flag's value while the command is found.)
//  - an error has a text, and is reported as "Error: <text>" first thing;
//  - a run without error either ran `share` (writing nothing itself, with
//    the required flags given) or wrote something; a completion request
//    ends with its directive line;
//  - what `share` was given, written back as one canonical command line,
//    gives `share` the same again;
//  - integer values that parse read back from their decimal form, and the
//    edit distance behind the suggestions is a distance.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_impl.hpp"
#include "cli/tree.hpp"
#include "fuzz_check.hpp"

namespace {

namespace cli = burrow::cli;

struct ShareRun {
  std::int64_t port = 0;
  std::string subdomain;
  std::string relay;
  std::string token;
  std::string domain;
  std::vector<std::string> args;
  bool requiredGiven = false;

  bool operator==(const ShareRun&) const = default;
};

struct Outcome {
  std::string out;
  std::string err;
  std::optional<std::string> error;
  std::optional<ShareRun> share;

  bool operator==(const Outcome&) const = default;
};

// The recording stand-in for the real run function; a first positional
// word "fail" makes it fail, as the real one fails when the client does.
cli::Command::RunFunc Recorder(Outcome& outcome) {
  return [&outcome](cli::Command& cmd, const std::vector<std::string>& args) -> burrow::MaybeError {
    ShareRun run;
    run.port = cmd.GetInt("port");
    run.subdomain = cmd.GetString("subdomain");
    run.relay = cmd.GetString("relay");
    run.token = cmd.GetString("token");
    run.domain = cmd.GetString("domain");
    run.args = args;
    run.requiredGiven = cmd.Changed("subdomain") && cmd.Changed("token");
    outcome.share = std::move(run);
    if (!args.empty() && args[0] == "fail") return burrow::Error("the client failed");
    return std::nullopt;
  };
}

// Runs the words through Execute on root, whose `share` records into outcome.
void Run(cli::Command& root, const std::vector<std::string>& words, Outcome& outcome) {
  outcome = Outcome{};
  cli::Streams streams{[&](std::string_view t) { outcome.out += t; },
                       [&](std::string_view t) { outcome.err += t; }};
  if (auto err = cli::Execute(root, words, streams)) outcome.error = err->message;
}

Outcome Fresh(const std::vector<std::string>& words) {
  Outcome outcome;
  auto root = cli::BuildRootCommand(Recorder(outcome));
  Run(*root, words, outcome);
  return outcome;
}

void CheckOutcome(const std::vector<std::string>& words, const Outcome& o) {
  if (o.error) {
    FUZZ_CHECK(!o.error->empty());
    FUZZ_CHECK(o.err.starts_with("Error: " + *o.error + "\n"));
    return;
  }
  if (o.share) {
    FUZZ_CHECK(o.share->requiredGiven);
    FUZZ_CHECK(o.out.empty() && o.err.empty());
  } else {
    FUZZ_CHECK(!o.out.empty() || !o.err.empty());
  }
  if (!words.empty() && (words[0] == cli::kCompleteRequest || words[0] == cli::kCompleteRequestNoDesc)) {
    const std::size_t last = o.out.rfind('\n', o.out.size() - 2);
    const std::string_view directive = std::string_view(o.out).substr(last == std::string::npos ? 0 : last + 1);
    FUZZ_CHECK(directive.size() >= 3 && directive[0] == ':' && directive.back() == '\n');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words;
  if (size > 0) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (std::size_t at = 0;;) {
      const std::size_t end = input.find('\0', at);
      words.emplace_back(input.substr(at, end - at));
      if (end == std::string_view::npos) break;
      at = end + 1;
    }
  }

  const Outcome first = Fresh(words);
  CheckOutcome(words, first);
  FUZZ_CHECK(Fresh(words) == first);

  if (first.share) {
    const ShareRun& s = *first.share;
    std::vector<std::string> canonical = {"share",
                                          "--port=" + std::to_string(s.port),
                                          "--subdomain=" + s.subdomain,
                                          "--relay=" + s.relay,
                                          "--token=" + s.token,
                                          "--domain=" + s.domain,
                                          "--"};
    canonical.insert(canonical.end(), s.args.begin(), s.args.end());
    const Outcome again = Fresh(canonical);
    FUZZ_CHECK(again.share && *again.share == s);
    FUZZ_CHECK(again.error == first.error);
  }

  for (const std::string& w : words) {
    if (auto n = cli::ParseInt(w)) {
      auto back = cli::ParseInt(std::to_string(*n));
      FUZZ_CHECK(back && *back == *n);
    } else {
      FUZZ_CHECK(!n.error().message.empty());
    }
  }
  if (words.size() >= 2) {
    const std::string_view a = std::string_view(words[0]).substr(0, 256);
    const std::string_view b = std::string_view(words[1]).substr(0, 256);
    const std::size_t d = cli::Levenshtein(a, b);
    FUZZ_CHECK(d == cli::Levenshtein(b, a));
    FUZZ_CHECK((d == 0) == (a == b));
    FUZZ_CHECK(d <= std::max(a.size(), b.size()));
    FUZZ_CHECK(d >= std::max(a.size(), b.size()) - std::min(a.size(), b.size()));
  }
  return 0;
}
