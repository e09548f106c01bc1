/*
 * Checks the queries over an emulator capabilities document, and the loader that reads such
 * documents from files. impairment_supported is true only for an object whose impairments object
 * holds an entry for the name with supported set to true. impairment_mode_supported also needs a
 * modes array holding the exact mode string. A missing or wrongly shaped outer level answers
 * false, but a present entry of the wrong type raises the library type error. load_json_file
 * parses the first JSON value in a file within a nesting limit, and the shipped example documents
 * are checked against what they declare.
 */
#include "scenario/emulator_capabilities.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.hpp"

namespace {

using json = nlohmann::json;

struct QueryCase {
  const char* caps;
  const char* name;
  const char* mode;  // nullptr: ask impairment_supported
  bool expected;
};

TEST(EmulatorCapabilities, QueriesAnswerFromTheDocument) {
  // Names and modes match case-sensitively, so Delay and Timeseries do not count. A modes member
  // that is a string rather than an array answers false, and supported false wins over a listed
  // mode.
  const std::vector<QueryCase> cases = {
      {"null", "delay", nullptr, false},
      {"[1, 2]", "delay", nullptr, false},
      {"5", "delay", "timeseries", false},
      {"{}", "delay", nullptr, false},
      {R"({"impairments": []})", "delay", nullptr, false},
      {R"({"impairments": {"delay": {}}})", "delay", nullptr, false},
      {R"({"impairments": {"delay": {}}})", "delay", "timeseries", false},
      {R"({"impairments": {"delay": {"supported": true}}})", "delay", nullptr, true},
      {R"({"impairments": {"delay": {"supported": true}}})", "delay", "timeseries", false},
      {R"({"impairments": {"delay": {"supported": true, "modes": "timeseries"}}})", "delay", "timeseries", false},
      {R"({"impairments": {"delay": {"supported": false, "modes": ["timeseries"]}}})", "delay", "timeseries", false},
      {R"({"impairments": {"delay": {"supported": true, "modes": ["constant", "timeseries"]}}})", "delay",
       "timeseries", true},
      {R"({"impairments": {"Delay": {"supported": true}}})", "delay", nullptr, false},
      {R"({"impairments": {"delay": {"supported": true, "modes": ["Timeseries"]}}})", "delay", "timeseries", false},
      // A match ends the walk: what follows it is never looked at.
      {R"({"impairments": {"delay": {"supported": true, "modes": ["timeseries", 5]}}})", "delay", "timeseries",
       true},
      // A malformed entry only fails the query that reaches it.
      {R"({"impairments": {"delay": true}})", "loss", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.caps) + " " + c.name + " " + (c.mode ? c.mode : "-"));
    const json caps = json::parse(c.caps);
    const bool got = c.mode ? vt::impairment_mode_supported(caps, c.name, c.mode)
                            : vt::impairment_supported(caps, c.name);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(EmulatorCapabilities, MalformedEntriesRaiseTheLibraryTypeError) {
  // Each case pairs by index with texts below. A non-object entry gives 306, a non-boolean
  // supported gives 302, and a non-string mode met before any match gives 302.
  const std::vector<QueryCase> cases = {
      {R"({"impairments": {"delay": true}})", "delay", nullptr, false},
      {R"({"impairments": {"delay": null}})", "delay", "timeseries", false},
      {R"({"impairments": {"delay": [1]}})", "delay", nullptr, false},
      {R"({"impairments": {"delay": {"supported": "yes"}}})", "delay", nullptr, false},
      {R"({"impairments": {"delay": {"supported": 1}}})", "delay", nullptr, false},
      {R"({"impairments": {"delay": {"supported": true, "modes": ["timeseries", 5]}}})", "delay", "constant",
       false},
      {R"({"impairments": {"delay": {"supported": true, "modes": [null, "constant"]}}})", "delay", "constant",
       false},
  };
  const std::vector<std::string> texts = {
      "[json.exception.type_error.306] cannot use value() with boolean",
      "[json.exception.type_error.306] cannot use value() with null",
      "[json.exception.type_error.306] cannot use value() with array",
      "[json.exception.type_error.302] type must be boolean, but is string",
      "[json.exception.type_error.302] type must be boolean, but is number",
      "[json.exception.type_error.302] type must be string, but is number",
      "[json.exception.type_error.302] type must be string, but is null",
  };
  // Keeps the index pairing of cases and texts from drifting.
  ASSERT_EQ(cases.size(), texts.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].caps);
    const json caps = json::parse(cases[i].caps);
    try {
      if (cases[i].mode) {
        vt::impairment_mode_supported(caps, cases[i].name, cases[i].mode);
      } else {
        vt::impairment_supported(caps, cases[i].name);
      }
      ADD_FAILURE() << "no exception";
    } catch (const json::type_error& e) {
      EXPECT_EQ(std::string(e.what()), texts[i]);
    }
  }
}

TEST(EmulatorCapabilities, LoadJsonFileReadsTheFirstValue) {
  testsupport::TempDir dir;
  struct FileCase {
    const char* text;
    bool ok;
    const char* value;  // compact dump of what was read
  };
  // Only the first value counts, so trailing text, even an unbalanced bracket, is ignored. A file
  // with no value, an unfinished value, a comment or a trailing comma fails.
  const std::vector<FileCase> cases = {
      {"{\"a\": 1} trailing text [", true, "{\"a\":1}"},
      {"  \n null", true, "null"},
      {"[1,2]\n[3]", true, "[1,2]"},
      {"42", true, "42"},
      {"", false, ""},
      {" \n\t ", false, ""},
      {"[1, 2", false, ""},
      {"// note\n{}", false, ""},
      {"{\"a\": 1,}", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = dir.file("doc.json");
    testsupport::write_file(path, c.text);
    json out;
    EXPECT_EQ(vt::load_json_file(path, &out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out.dump(), c.value);
    }
  }

  json out = "unchanged";
  EXPECT_FALSE(vt::load_json_file(dir.file("missing.json"), &out));
  EXPECT_FALSE(vt::load_json_file(dir.path().string(), &out));  // a directory cannot be opened
  testsupport::write_file(dir.file("ok.json"), "{}");
  // A null output pointer makes even a valid file report false.
  EXPECT_FALSE(vt::load_json_file(dir.file("ok.json"), nullptr));
}

TEST(EmulatorCapabilities, LoadJsonFileRefusesDocumentsNestedTooDeeply) {
  testsupport::TempDir dir;
  const std::string path = dir.file("deep.json");
  json out;
  // Depth 64 is accepted and 65 refused. 100000 unclosed brackets must be refused as well.
  testsupport::write_file(path, std::string(64, '[') + std::string(64, ']'));
  EXPECT_TRUE(vt::load_json_file(path, &out));
  testsupport::write_file(path, std::string(65, '[') + std::string(65, ']'));
  EXPECT_FALSE(vt::load_json_file(path, &out));
  testsupport::write_file(path, std::string(100000, '['));
  EXPECT_FALSE(vt::load_json_file(path, &out));
}

TEST(EmulatorCapabilities, ExampleDocumentsLoadAndSayWhatTheyPromise) {
  json permissive;
  json minimal;
  // Both example files are located from the source tree. Permissive supports all six impairments
  // with the listed modes; minimal supports only delay and loss, with none of the modes asked
  // about.
  ASSERT_TRUE(vt::load_json_file(testsupport::source_path("examples/capabilities-permissive.json"), &permissive));
  ASSERT_TRUE(vt::load_json_file(testsupport::source_path("examples/capabilities-minimal.json"), &minimal));
  for (const char* name : {"delay", "loss", "reorder", "duplicate", "corruption", "bandwidth"}) {
    EXPECT_TRUE(vt::impairment_supported(permissive, name)) << name;
  }
  EXPECT_TRUE(vt::impairment_mode_supported(permissive, "delay", "timeseries"));
  for (const char* mode : {"timeseries", "outage_events", "burst"}) {
    EXPECT_TRUE(vt::impairment_mode_supported(permissive, "loss", mode)) << mode;
    EXPECT_FALSE(vt::impairment_mode_supported(minimal, "loss", mode)) << mode;
  }
  EXPECT_TRUE(vt::impairment_supported(minimal, "delay"));
  EXPECT_TRUE(vt::impairment_supported(minimal, "loss"));
  EXPECT_FALSE(vt::impairment_mode_supported(minimal, "delay", "timeseries"));
  for (const char* name : {"reorder", "duplicate", "corruption", "bandwidth"}) {
    EXPECT_FALSE(vt::impairment_supported(minimal, name)) << name;
  }
  // Minimal also declares that impairments cannot be set per direction.
  EXPECT_FALSE(minimal["direction"]["supports_per_direction_impairment"].get<bool>());
}

}  // namespace
