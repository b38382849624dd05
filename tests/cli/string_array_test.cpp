// Repeatable text flags (AddStringArrayFlag): every occurrence appends, the
// forms of a plain text flag all work, help shows "strings", and the values
// start empty on each run.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace burrow::cli {
namespace {

struct Outcome {
  std::string out, err, error;
  std::vector<std::string> names;
  bool changed = false;
  std::vector<std::string> singleAsArray;  // a plain text flag read as an array
  std::string nameAsString;                // the array read as a plain text flag
};

std::unique_ptr<Command> Tree(Outcome& o) {
  auto root = std::make_unique<Command>("prog", "A program");
  auto add = std::make_unique<Command>("add", "Add things");
  add->AddStringArrayFlag("name", 'n', "A name; repeat for more");
  add->AddStringFlag("single", 0, "", "One value");
  add->SetRun([&o](Command& self, const std::vector<std::string>&) -> MaybeError {
    o.names = self.GetStringArray("name");
    o.changed = self.Changed("name");
    o.singleAsArray = self.GetStringArray("single");
    o.nameAsString = self.GetString("name");
    return std::nullopt;
  });
  root->AddCommand(std::move(add));
  return root;
}

Outcome Exec(Command& root, Outcome& o, const std::vector<std::string>& args) {
  o = Outcome{};
  Streams streams{[&](std::string_view t) { o.out += t; }, [&](std::string_view t) { o.err += t; }};
  if (auto err = Execute(root, args, streams)) o.error = err->message;
  return o;
}

TEST(StringArrayFlagTest, EveryOccurrenceAppends) {
  Outcome o;
  auto root = Tree(o);
  Exec(*root, o, {"add", "--name", "a", "-n", "b", "--name=c,d", "-ne", "-n=f", "--name", ""});
  EXPECT_EQ(o.error, "") << o.err;
  EXPECT_EQ(o.names, (std::vector<std::string>{"a", "b", "c,d", "e", "f", ""}));
  EXPECT_TRUE(o.changed);

  // A new run starts from the empty list.
  Exec(*root, o, {"add"});
  EXPECT_EQ(o.error, "");
  EXPECT_TRUE(o.names.empty());
  EXPECT_FALSE(o.changed);
}

TEST(StringArrayFlagTest, ReadsOfTheWrongTypeSeeNothing) {
  Outcome o;
  auto root = Tree(o);
  Exec(*root, o, {"add", "--name", "a", "--single", "x"});
  EXPECT_EQ(o.error, "") << o.err;
  EXPECT_TRUE(o.singleAsArray.empty());
  EXPECT_EQ(o.nameAsString, "");
  EXPECT_TRUE(root->GetStringArray("name").empty());  // the root has no such flag
  EXPECT_FALSE(root->Changed("name"));
}

TEST(StringArrayFlagTest, NeedsAValue) {
  Outcome o;
  auto root = Tree(o);
  Exec(*root, o, {"add", "--name"});
  EXPECT_EQ(o.error, "flag needs an argument: --name");
  Exec(*root, o, {"add", "-n"});
  EXPECT_EQ(o.error, "flag needs an argument: 'n' in -n");
}

TEST(StringArrayFlagTest, HelpShowsStrings) {
  Outcome o;
  auto root = Tree(o);
  Exec(*root, o, {"add", "--help"});
  EXPECT_EQ(o.out,
            "Add things\n"
            "\n"
            "Usage:\n"
            "  prog add [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help            help for add\n"
            "  -n, --name strings    A name; repeat for more\n"
            "      --single string   One value\n");
}

TEST(StringArrayFlagTest, CompletionOffersItAgain) {
  Outcome o;
  auto root = Tree(o);
  Exec(*root, o, {"__completeNoDesc", "add", "--name", "a", "--single", "x", "--"});
  EXPECT_EQ(o.out, "--help\n--name\n:4\n");
  Exec(*root, o, {"__completeNoDesc", "add", "-n", "a", "-"});
  EXPECT_EQ(o.out, "--help\n-h\n--name\n-n\n--single\n:4\n");
  Exec(*root, o, {"__complete", "add", "-n", ""});
  EXPECT_EQ(o.out, ":4\n");  // the value is free text
}

}  // namespace
}  // namespace burrow::cli
