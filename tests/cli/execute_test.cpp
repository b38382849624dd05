// Argument lists against the exact standard output, standard error, the
// returned error and what the run function of `share` received.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/tree.hpp"

namespace burrow::cli {
namespace {

// Full root usage, shared by kRootHelp and by the root's parse-error output in RootUnknownFlag,
// where it follows the "Error:" line. Commands and flags appear in alphabetical order, and
// descriptions start in one aligned column.
const std::string kRootUsage =
    "Usage:\n"
    "  burrowlink [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  help        Help about any command\n"
    "  share       Share a local port publicly\n"
    "\n"
    "Flags:\n"
    "  -h, --help      help for burrowlink\n"
    "  -v, --version   version for burrowlink\n"
    "\n"
    "Use \"burrowlink [command] --help\" for more information about a command.\n";

// The root's usage when only its usage is shown (after an unknown help
// topic): the help and version flags are added to a command only when it
// runs or its help is shown, so there is no Flags section.
const std::string kRootUsageWithoutFlags =
    "Usage:\n"
    "  burrowlink [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  help        Help about any command\n"
    "  share       Share a local port publicly\n"
    "\n"
    "Use \"burrowlink [command] --help\" for more information about a command.\n";

// Root help is the root's description, an empty line, then kRootUsage. It is expected for no
// arguments, for -h and --help, and for the bare help command alike.
const std::string kRootHelp =
    "Burrowlink \xE2\x80\x94 Zero-setup localhost sharing\n\n" + kRootUsage;

// Share has no subcommands, so its usage has no "Available Commands" section and no closing "Use
// ..." line. The description column is aligned three spaces past the longest entry: "-s,
// --subdomain string" is 22 characters plus 3 spaces, so the shorter "-d, --domain string" (19) is
// padded with 6.
const std::string kShareUsage =
    "Usage:\n"
    "  burrowlink share [flags]\n"
    "\n"
    "Flags:\n"
    "  -d, --domain string      Custom domain (optional)\n"
    "  -h, --help               help for share\n"
    "  -p, --port int           Local port to expose (default 3000)\n"
    "  -r, --relay string       Relay server URL (default \"wss://relay.burrowlink.dev/tunnel\")\n"
    "  -s, --subdomain string   Subdomain to register (required)\n"
    "  -t, --token string       Authentication token (required)\n";

// Share's help prints even when its required flags are missing (ShareHelpBeforeRequired), so
// asking for help skips the required-flag check.
const std::string kShareHelp = "Share a local port publicly\n\n" + kShareUsage;

// This is expected when completion is given no subcommand (CompletionAloneShowsHelp). The command
// prints its help instead of failing, and help and standard output are the only result.
const std::string kCompletionHelp =
    "Generate the autocompletion script for the specified shell\n"
    "\n"
    "Usage:\n"
    "  burrowlink completion [command]\n"
    "\n"
    "Available Commands:\n"
    "  bash        Generate the autocompletion script for bash\n"
    "  fish        Generate the autocompletion script for fish\n"
    "  powershell  Generate the autocompletion script for powershell\n"
    "  zsh         Generate the autocompletion script for zsh\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for completion\n"
    "\n"
    "Use \"burrowlink completion [command] --help\" for more information about a command.\n";

// The --no-descriptions flag has no shorthand, so its name is indented by the width of "-h, " to
// keep the long names in one column.
const std::string kBashHelp =
    "Generate the autocompletion script for bash\n"
    "\n"
    "Usage:\n"
    "  burrowlink completion bash [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help              help for bash\n"
    "      --no-descriptions   disable completion descriptions\n";

// The help command's own help. The help command takes no flags but -h, so only one flag line
// appears.
const std::string kHelpHelp =
    "Help provides help for any command in the application.\n"
    "Simply type burrowlink help [path to command] for full details.\n"
    "\n"
    "Usage:\n"
    "  burrowlink help [command] [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for help\n";

// Share's default relay. It is also Ran's default argument, so cases that never pass -r compare
// against it without repeating it.
const std::string kRelay = "wss://relay.burrowlink.dev/tunnel";

// What a share run received, as one line.
std::string Ran(const std::string& port, const std::string& subdomain, const std::string& token,
                const std::string& args = "", const std::string& relay = kRelay,
                const std::string& domain = "") {
  // Fields appear in a fixed order so that a whole run compares with one EXPECT_EQ. For example,
  // Ran("3000", "demo", "tok") gives "port=3000 subdomain=demo relay=<kRelay> token=tok domain=
  // args=[]".
  return "port=" + port + " subdomain=" + subdomain + " relay=" + relay + " token=" + token +
         " domain=" + domain + " args=[" + args + "]";
}

// Parse failures: "Error: ..." then share's usage and an empty line.
std::string ShareFailure(const std::string& message) {
  // Parse and run failures of share both produce this on standard error. Unknown command words
  // differ: they get a "Run '... --help' for usage." hint and no usage.
  return "Error: " + message + "\n" + kShareUsage + "\n";
}

// One table row. Args are passed to Execute as the words after the program name; out and err are
// the exact texts expected on each stream.
struct Case {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  std::optional<std::string> error;  // the returned error's message
  std::string ran;                   // empty: share did not run
};

// Mirrors Case's checked fields so each can be compared directly in the test.
struct Outcome {
  std::string out, err;
  std::optional<std::string> error;
  std::string ran;
};

// A new command tree is built per call, so no flag value or Changed state leaks between cases. The
// run callback writes into o through its reference capture. When shareFails is set, the callback
// still records what it received and then returns that error, which lets a test see how run errors
// are reported.
Outcome RunCli(const std::vector<std::string>& args,
               std::optional<std::string> shareFails = std::nullopt) {
  Outcome o;
  auto root = BuildRootCommand(
      [&](Command& cmd, const std::vector<std::string>& words) -> MaybeError {
        std::string joined;
        // Leftover words are joined with single spaces; the conditional keeps a space from leading
        // the string. {"extra", "more"} becomes "extra more", and no words give an empty args=[].
        for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;
        // The port is read as an integer and printed in decimal, so an input of "010" or "0x1F90"
        // shows up as 8 or 8080.
        o.ran = Ran(std::to_string(cmd.GetInt("port")), cmd.GetString("subdomain"),
                    cmd.GetString("token"), joined, cmd.GetString("relay"),
                    cmd.GetString("domain"));
        // o.ran is already set at this point, so a failing run still shows what it was given.
        if (shareFails) return Error(*shareFails);
        return std::nullopt;
      });
  // Two separate sinks let each case check which stream received which text; every chunk is
  // appended in order.
  Streams streams{[&](std::string_view t) { o.out += t; }, [&](std::string_view t) { o.err += t; }};
  // Only a returned error sets o.error. HelpTopicUnknownStillSucceeds shows that text on standard
  // error does not by itself mean failure.
  if (auto err = Execute(*root, args, streams)) o.error = err->message;
  return o;
}

// The returned error holds this message alone. The expected standard error adds "Error: " before
// it and the Run hint after it. "shar" is one edit away from "share", close enough to be
// suggested.
const std::string kUnknownShar =
    "unknown command \"shar\" for \"burrowlink\"\n\nDid you mean this?\n\tshare\n";
// Both missing names share one message, in alphabetical order.
const std::string kRequiredBoth = "required flag(s) \"subdomain\", \"token\" not set";
// The flag's shorthand and long name are joined in the message around ParseInt's reason.
const std::string kBadPort =
    "invalid argument \"abc\" for \"-p, --port\" flag: parsing \"abc\": invalid syntax";
// One past the largest 64-bit value. PortOutOfRange also passes -s and -t, so its failure proves
// that flag parsing errors come before the required-flag test.
const std::string kPortRange =
    "invalid argument \"9223372036854775808\" for \"-p, --port\" flag: "
    "parsing \"9223372036854775808\": value out of range";

// Notable rows: "-hqz" fails at 'q' and the message shows the cluster from that letter on ("-qz").
// "-5" after -p is taken as the value, not as a flag. Flags given before "share" still reach
// share. The unknown help topic is listed with QuoteList's quoting: "x`y" gets double quotes
// because it contains a backtick. After "--", later words stay plain arguments.
const Case kCases[] = {
    // Help and version, all on standard output.
    {"NoArguments", {}, kRootHelp, "", {}, ""},
    {"RootLongHelp", {"--help"}, kRootHelp, "", {}, ""},
    {"RootShortHelp", {"-h"}, kRootHelp, "", {}, ""},
    {"HelpCommand", {"help"}, kRootHelp, "", {}, ""},
    {"LongVersion", {"--version"}, "burrowlink version 1.0.0\n", "", {}, ""},
    {"ShortVersion", {"-v"}, "burrowlink version 1.0.0\n", "", {}, ""},
    {"ShareHelpBeforeRequired", {"share", "--help"}, kShareHelp, "", {}, ""},
    {"ShareShortHelp", {"share", "-h"}, kShareHelp, "", {}, ""},
    {"HelpShare", {"help", "share"}, kShareHelp, "", {}, ""},
    {"HelpOfHelp", {"help", "help"}, kHelpHelp, "", {}, ""},
    {"CompletionAloneShowsHelp", {"completion"}, kCompletionHelp, "", {}, ""},
    {"CompletionBashHelp", {"completion", "bash", "--help"}, kBashHelp, "", {}, ""},
    {"HelpTopicUnknownStillSucceeds", {"help", "nope", "x`y"}, "",
     "Unknown help topic [`nope` \"x`y\"]\n" + kRootUsageWithoutFlags, {}, ""},

    // Required flags: alphabetical, present even when empty.
    {"ShareMissingBoth", {"share"}, "", ShareFailure(kRequiredBoth), kRequiredBoth, ""},
    {"ShareMissingToken", {"share", "--subdomain", "demo"}, "",
     ShareFailure("required flag(s) \"token\" not set"), "required flag(s) \"token\" not set", ""},
    {"EmptyRequiredValuesPass", {"share", "--subdomain", "", "--token", ""}, "", "", {},
     Ran("3000", "", "")},

    // Flag parsing errors stop at the first one, before the required test.
    {"BadPortValue", {"share", "--port", "abc"}, "", ShareFailure(kBadPort), kBadPort, ""},
    {"PortOutOfRange", {"share", "-p", "9223372036854775808", "-s", "a", "-t", "b"}, "",
     ShareFailure(kPortRange), kPortRange, ""},
    {"UnknownLongFlag", {"share", "--bogus=1"}, "", ShareFailure("unknown flag: --bogus"),
     "unknown flag: --bogus", ""},
    {"VersionIsNotAShareFlag", {"share", "--version"}, "",
     ShareFailure("unknown flag: --version"), "unknown flag: --version", ""},
    {"UnknownShorthandInCluster", {"share", "-hqz"}, "",
     ShareFailure("unknown shorthand flag: 'q' in -qz"), "unknown shorthand flag: 'q' in -qz", ""},
    {"ShortVersionOnShare", {"share", "-v"}, "", ShareFailure("unknown shorthand flag: 'v' in -v"),
     "unknown shorthand flag: 'v' in -v", ""},
    {"LongFlagNeedsArgument", {"share", "-s", "a", "--port"}, "",
     ShareFailure("flag needs an argument: --port"), "flag needs an argument: --port", ""},
    {"ShortFlagNeedsArgument", {"share", "-s"}, "",
     ShareFailure("flag needs an argument: 's' in -s"), "flag needs an argument: 's' in -s", ""},
    {"TripleDash", {"share", "---port"}, "", ShareFailure("bad flag syntax: ---port"),
     "bad flag syntax: ---port", ""},
    {"DashDashEquals", {"share", "--=3"}, "", ShareFailure("bad flag syntax: --=3"),
     "bad flag syntax: --=3", ""},
    {"RootUnknownFlag", {"--port", "1"}, "", "Error: unknown flag: --port\n" + kRootUsage + "\n",
     "unknown flag: --port", ""},

    // Unrecognised command words.
    {"UnknownCommandWithSuggestion", {"shar"}, "",
     "Error: " + kUnknownShar + "\nRun 'burrowlink --help' for usage.\n", kUnknownShar, ""},
    {"SuggestionByPrefixIgnoresCase", {"COMP"}, "",
     "Error: unknown command \"COMP\" for \"burrowlink\"\n\nDid you mean this?\n\tcompletion\n"
     "\nRun 'burrowlink --help' for usage.\n",
     "unknown command \"COMP\" for \"burrowlink\"\n\nDid you mean this?\n\tcompletion\n", ""},
    {"UnknownCommandWithoutSuggestion", {"version"}, "",
     "Error: unknown command \"version\" for \"burrowlink\"\nRun 'burrowlink --help' for usage.\n",
     "unknown command \"version\" for \"burrowlink\"", ""},

    // Values reaching the run function.
    {"Defaults", {"share", "-s", "demo", "-t", "tok"}, "", "", {}, Ran("3000", "demo", "tok")},
    {"AllFlagForms",
     {"share", "--subdomain=demo", "-ttok", "-r=ws://127.0.0.1:9/tunnel", "--domain", "x.test",
      "-p", "4000"},
     "", "", {}, Ran("4000", "demo", "tok", "", "ws://127.0.0.1:9/tunnel", "x.test")},
    {"LeadingZeroIsOctal", {"share", "-s", "a", "-t", "b", "-p", "010"}, "", "", {},
     Ran("8", "a", "b")},
    {"HexPrefix", {"share", "-s", "a", "-t", "b", "--port=0x1F90"}, "", "", {},
     Ran("8080", "a", "b")},
    {"Underscores", {"share", "-s", "a", "-t", "b", "-p3_000"}, "", "", {}, Ran("3000", "a", "b")},
    {"NegativePortPassesUnchanged", {"share", "-s", "a", "-t", "b", "-p", "-5"}, "", "", {},
     Ran("-5", "a", "b")},
    {"ExtraWordsIgnored", {"share", "extra", "-s", "a", "more", "-t", "b"}, "", "", {},
     Ran("3000", "a", "b", "extra more")},
    {"DoubleDashEndsFlags", {"share", "-s", "a", "-t", "b", "--", "--port", "7"}, "", "", {},
     Ran("3000", "a", "b", "--port 7")},
    {"FlagsBeforeTheCommandName", {"-p", "4000", "share", "-s", "a", "-t", "b"}, "", "", {},
     Ran("4000", "a", "b")},

    // The completion request protocol.
    {"CompleteCommandName", {"__complete", "sh"}, "share\tShare a local port publicly\n:4\n", "",
     {}, ""},
    {"CompleteFlagNoDesc", {"__completeNoDesc", "share", "--p"}, "--port\n:4\n", "", {}, ""},
    {"CompleteSkipsGivenFlags", {"__completeNoDesc", "share", "-s", "a", "--subdomain=b", "--"},
     "--domain\n--help\n--port\n--relay\n--token\n:4\n", "", {}, ""},
    {"CompleteFlagValueIsFree", {"__complete", "share", "--port", ""}, ":4\n", "", {}, ""},
    {"CompleteHelpTopics", {"__completeNoDesc", "help", ""}, "completion\nhelp\nshare\n:4\n", "",
     {}, ""},
    {"CompleteAfterUnknownCommand", {"__complete", "nope", ""}, ":1\n", "", {}, ""},
};

// Test names carry the case's name; the whole case is not worth printing.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Parameterized over Case. PrintTo above keeps failure output to the case name.
class ExecuteTest : public testing::TestWithParam<Case> {};

// EXPECT rather than ASSERT, so a failing case reports every mismatched field at once.
TEST_P(ExecuteTest, Outputs) {
  const Case& c = GetParam();
  // No shareFails here, so in table cases share's run always succeeds and any error comes from
  // parsing or dispatch.
  const Outcome o = RunCli(c.args);
  EXPECT_EQ(o.out, c.out);
  EXPECT_EQ(o.err, c.err);
  EXPECT_EQ(o.error, c.error);
  EXPECT_EQ(o.ran, c.ran);
}

// Each instance is named after Case::name, so names must stay unique and made of letters, digits
// and underscores for gtest to accept them.
INSTANTIATE_TEST_SUITE_P(Cases, ExecuteTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A run error is reported like a parse failure: "Error:" with share's usage on standard error,
// nothing on standard output, and the same message returned.
TEST(ExecuteTest, RunErrorIsReportedWithShareUsage) {
  const Outcome o = RunCli({"share", "-s", "a", "-t", "b"}, "dial failed: refused");
  EXPECT_EQ(o.ran, Ran("3000", "a", "b"));
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, ShareFailure("dial failed: refused"));
  EXPECT_EQ(o.error, "dial failed: refused");
}

}  // namespace
}  // namespace burrow::cli
