/*
 * Tests vt::arg_value and vt::has_argument with argv arrays built from string vectors. lookup puts
 * "prog" in front so each case reads like a command line, while present passes its vector
 * unchanged. The cases show that the first match wins, that a trailing flag gives the default,
 * that matching is exact and case-sensitive, and that index 0 is searched too.
 */
#include "agent/arg_value.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string lookup(std::vector<std::string> args, const std::string& name) {
  args.insert(args.begin(), "prog");
  std::vector<char*> argv;
  // The pointers stay valid because args is a local copy that is neither resized nor destroyed
  // before the call returns.
  for (auto& a : args) argv.push_back(a.data());
  return vt::arg_value(static_cast<int>(argv.size()), argv.data(), name, "dflt");
}

TEST(ArgValue, Lookup) {
  EXPECT_EQ(lookup({"--out", "a", "--out", "b"}, "--out"), "a");
  EXPECT_EQ(lookup({"x", "--out"}, "--out"), "dflt");
  EXPECT_EQ(lookup({"--out", "--listen"}, "--out"), "--listen");
  EXPECT_EQ(lookup({"--out", ""}, "--out"), "");
  EXPECT_EQ(lookup({"--output", "a"}, "--out"), "dflt");
  EXPECT_EQ(lookup({"--OUT", "a"}, "--out"), "dflt");
  EXPECT_EQ(lookup({}, "--out"), "dflt");
  EXPECT_EQ(lookup({"a"}, "prog"), "a");  // the program name is looked at too
}

bool present(std::vector<std::string> args, const std::string& text) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return vt::has_argument(static_cast<int>(argv.size()), argv.data(), text);
}

TEST(ArgValue, FlagPresence) {
  EXPECT_TRUE(present({"prog", "mode", "--help"}, "--help"));  // the last argument counts too
  EXPECT_TRUE(present({"--help"}, "--help"));                   // and the program name
  EXPECT_FALSE(present({"prog", "--helpme", "-help"}, "--help"));
  EXPECT_FALSE(present({}, "--help"));
}

}  // namespace
