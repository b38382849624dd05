// The bash completion script in a real bash: the script is loaded the way
// its header says (`source <(burrowlink completion bash)`), the completion
// variables are set as bash sets them, and the function calls the program
// back. The program is the built burrowlink, found on PATH.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/command_impl.hpp"
#include "cli/tree.hpp"

namespace burrow::cli {
namespace {

struct BashResult {
  int status = -1;
  std::string output;  // stdout and stderr
};

// Runs a bash script, bounded by `timeout` so that a hang fails the test.
BashResult RunBash(const std::string& body) {
  std::string path = testing::TempDir() + "cli_completion_XXXXXX";
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) return {};
  close(fd);
  path = name.data();
  std::ofstream(path) << "PATH='" BURROWLINK_DIR "':\"$PATH\"\n" << body;

  BashResult r;
  const std::string command = "timeout -k 5 30 bash --noprofile --norc '" + path + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) r.output.append(buf, n);
  const int raw = pclose(pipe);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  std::remove(path.c_str());
  return r;
}

std::string SingleQuoted(const std::string& s) { return "'" + s + "'"; }

struct CompletionCase {
  const char* name;
  const char* scriptArgs;           // after `burrowlink completion bash`
  std::vector<std::string> words;   // COMP_WORDS as bash splits the line
  int cword;
  std::string line;                 // COMP_LINE
  std::size_t point;                // COMP_POINT; npos: end of the line
  std::string want;                 // "<entry>\n" for each COMPREPLY entry
};

const CompletionCase kCompletionCases[] = {
    {"CommandName", "", {"burrowlink", "sh"}, 1, "burrowlink sh", std::string::npos, "<share>\n"},
    {"LongFlag", "", {"burrowlink", "share", "--p"}, 2, "burrowlink share --p", std::string::npos,
     "<--port>\n"},
    {"CursorInsideWord", "", {"burrowlink", "shXYZ"}, 1, "burrowlink shXYZ", 13, "<share>\n"},
    // bash splits "--port=4000" at "="; taken apart, "--port" would take "="
    // for its value and "4000" would read as an unknown command.
    {"WordBreaksRejoined", "", {"burrowlink", "--port", "=", "4000", "sh"}, 4,
     "burrowlink --port=4000 sh", std::string::npos, "<share>\n"},
    {"FlagValueOffersNothing", "", {"burrowlink", "share", "--port", "="}, 3,
     "burrowlink share --port=", std::string::npos, ""},
    {"SeveralShowDescriptions", "", {"burrowlink", "completion", ""}, 2, "burrowlink completion ",
     std::string::npos,
     "<bash        (Generate the autocompletion script for bash)>\n"
     "<fish        (Generate the autocompletion script for fish)>\n"
     "<powershell  (Generate the autocompletion script for powershell)>\n"
     "<zsh         (Generate the autocompletion script for zsh)>\n"},
    {"NoDescriptions", " --no-descriptions", {"burrowlink", "completion", ""}, 2,
     "burrowlink completion ", std::string::npos, "<bash>\n<fish>\n<powershell>\n<zsh>\n"},
};

// Test names carry the case's name; the whole case is not worth printing.
void PrintTo(const CompletionCase& c, std::ostream* os) { *os << c.name; }

class BashCompletionTest : public testing::TestWithParam<CompletionCase> {};

TEST_P(BashCompletionTest, Completes) {
  const CompletionCase& c = GetParam();
  std::string words;
  for (const auto& w : c.words) words += " " + SingleQuoted(w);
  const std::size_t point = c.point == std::string::npos ? c.line.size() : c.point;
  const std::string script =
      std::string("source <(burrowlink completion bash") + c.scriptArgs + ") || exit 3\n" +
      "COMP_WORDS=(" + words + ")\n" + "COMP_CWORD=" + std::to_string(c.cword) + "\n" +
      "COMP_LINE=" + SingleQuoted(c.line) + "\n" + "COMP_POINT=" + std::to_string(point) + "\n" +
      "__burrowlink_complete\n"
      "for r in \"${COMPREPLY[@]}\"; do printf '<%s>\\n' \"$r\"; done\n";
  const BashResult r = RunBash(script);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, c.want);
}

INSTANTIATE_TEST_SUITE_P(Cases, BashCompletionTest, testing::ValuesIn(kCompletionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BashCompletionScriptTest, RegistersForTheProgram) {
  const BashResult r = RunBash("source <(burrowlink completion bash) || exit 3\ncomplete -p burrowlink\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "complete -F __burrowlink_complete burrowlink\n");
}

// Every shell's script calls back the request command that matches its
// descriptions setting and registers for the program's name.
TEST(CompletionScriptsTest, UseTheRequestCommandAndTheProgramName) {
  auto root = BuildRootCommand({});
  using Generator = std::string (*)(const Command&, bool);
  for (Generator g : {BashScript, ZshScript, FishScript, PowerShellScript}) {
    const std::string with = g(*root, true);
    const std::string without = g(*root, false);
    EXPECT_NE(with.find(" __complete "), std::string::npos) << with;
    EXPECT_EQ(with.find("__completeNoDesc"), std::string::npos);
    EXPECT_NE(without.find(" __completeNoDesc "), std::string::npos) << without;
    for (const char* placeholder : {"@NAME@", "@ID@", "@REQUEST@"}) {
      EXPECT_EQ(with.find(placeholder), std::string::npos) << placeholder;
    }
  }
}

}  // namespace
}  // namespace burrow::cli
