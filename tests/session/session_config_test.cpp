/*
 * Tests for the session config's JSON form: session_config_to_json writes a fixed set of members,
 * parse_session_config_json reads an already parsed value into a SessionConfig, and
 * load_session_config reads a file and passes its first JSON value to that same parsing. Parsing
 * rebuilds the record from defaults, converts numbers by truncating and then wrapping them into
 * each field's width, and keeps the whole input value in `document`. On any failure the output
 * record, `document` included, stays as it was, and the error text is either the JSON library's
 * exception text or a fixed message. Each case works on its own copy of a record, and file cases
 * use a fresh temporary directory.
 */
#include "session/session_config.hpp"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace {

using nlohmann::json;

// The compact dump of a default record. nlohmann::json's default object type keeps keys sorted at
// every level, so comparing against this string checks both the values and the key order.
const std::string kDefaultCompact =
    R"({"duration_sec":30,"local_agent":{"id":0,"listen_ip":"0.0.0.0","listen_port":39090,"name":""},)"
    R"("output":{"raw_log_path":"./logs/raw.ndjson","summary_path":"./logs/summary.json"},)"
    R"("peer_agent":{"host":"","id":0,"name":"","port":39090},)"
    R"("probe":{"echo_interval_ms":100,"payload_sizes_bytes":[1200],"stream_interval_ms":100,)"
    R"("timeout_ms":1000,"transport":"udp"},"schema":"vantorel.session_config.v1",)"
    R"("session_name":"vantorel_session","window_ms":1000})";

// A record that differs from the defaults in every written field.
vt::SessionConfig custom_config() {
  vt::SessionConfig c;
  c.schema = "vantorel.session_config.v9";
  c.session_name = "lab-path";
  // The largest 32-bit unsigned value, so the round trip shows that duration_sec is written and
  // read back without narrowing.
  c.duration_sec = 4294967295u;
  c.window_ms = 250;
  // host and port are set here but are not written for the local agent, so they show whether a
  // parse replaced or kept the record's unwritten members.
  c.local_agent = {7, "alpha", "10.0.0.1", 40000, "ignored-host", 1};
  // For the peer, the unwritten pair is listen_ip and listen_port; 65535 checks the top of the
  // 16-bit port range.
  c.peer_agent = {8, "beta", "ignored-ip", 2, "10.0.0.2", 65535};
  c.transport = "udp2";
  c.echo_interval_ms = 20;
  c.stream_interval_ms = 5;
  c.timeout_ms = 3000;
  c.payload_sizes_bytes = {64, 1400, 0};
  c.raw_log_path = "/tmp/a.ndjson";
  c.summary_path = "/tmp/s.json";
  return c;
}

// The written form cannot show the unwritten address members, so they are compared with a default
// record on their own; checking `document` is left to the caller.
void expect_defaults_except_document(const vt::SessionConfig& got) {
  const vt::SessionConfig d;
  EXPECT_EQ(vt::session_config_to_json(got).dump(), kDefaultCompact);
  EXPECT_EQ(got.local_agent.host, d.local_agent.host);
  EXPECT_EQ(got.local_agent.port, d.local_agent.port);
  EXPECT_EQ(got.peer_agent.listen_ip, d.peer_agent.listen_ip);
  EXPECT_EQ(got.peer_agent.listen_port, d.peer_agent.listen_port);
}

TEST(SessionConfig, DefaultsAndWrittenForm) {
  const vt::SessionConfig c;
  // A record that was never parsed has a null document; parsing sets it to the input value.
  EXPECT_TRUE(c.document.is_null());
  EXPECT_EQ(c.local_agent.listen_ip, "0.0.0.0");
  EXPECT_EQ(c.peer_agent.host, "");
  EXPECT_EQ(c.peer_agent.listen_port, 39090);
  EXPECT_EQ(c.local_agent.port, 39090);
  // Exactly eight members in key order, numbers unsigned.
  const json doc = vt::session_config_to_json(c);
  EXPECT_EQ(doc.dump(), kDefaultCompact);
  EXPECT_TRUE(doc["duration_sec"].is_number_unsigned());
  EXPECT_TRUE(doc["peer_agent"]["port"].is_number_unsigned());
  EXPECT_TRUE(doc["probe"]["payload_sizes_bytes"][0].is_number_unsigned());

  // An empty size list is written as an empty array, even though reading an empty array gives back
  // the default list {1200}.
  vt::SessionConfig empty_sizes;
  empty_sizes.payload_sizes_bytes.clear();
  EXPECT_EQ(vt::session_config_to_json(empty_sizes)["probe"]["payload_sizes_bytes"], json::array());
}

TEST(SessionConfig, RoundTrip) {
  const vt::SessionConfig c = custom_config();
  const json doc = vt::session_config_to_json(c);
  EXPECT_FALSE(doc["local_agent"].contains("host"));
  EXPECT_FALSE(doc["peer_agent"].contains("listen_ip"));
  EXPECT_FALSE(doc.contains("document"));

  vt::SessionConfig got;
  std::string err = "untouched";
  // Parsing the dumped text gives the numbers the kinds that the text parser picks, as a value
  // read from a file would have.
  ASSERT_TRUE(vt::parse_session_config_json(json::parse(doc.dump()), &got, &err));
  // A successful parse does not write to the error string.
  EXPECT_EQ(err, "untouched");
  EXPECT_EQ(vt::session_config_to_json(got), doc);
  // document holds the input value as given; here it equals the written form because the input
  // came from session_config_to_json.
  EXPECT_EQ(got.document, doc);
  EXPECT_EQ(got.payload_sizes_bytes, (std::vector<std::uint32_t>{64, 1400, 0}));
  EXPECT_EQ(got.duration_sec, 4294967295u);
  // The members the document does not carry come back as defaults.
  EXPECT_EQ(got.local_agent.host, "");
  EXPECT_EQ(got.local_agent.port, 39090);
  EXPECT_EQ(got.peer_agent.listen_ip, "0.0.0.0");
  EXPECT_EQ(got.peer_agent.listen_port, 39090);
}

TEST(SessionConfig, EmptyObjectGivesDefaultsWhateverOutHeld) {
  vt::SessionConfig got = custom_config();
  // The output record starts with custom values, and an empty object must still reset every field,
  // so parsing does not merge into what the record held. The error pointer is left out of this
  // call.
  ASSERT_TRUE(vt::parse_session_config_json(json::object(), &got));
  expect_defaults_except_document(got);
  EXPECT_EQ(got.document, json::object());
}

struct MemberCase {
  const char* text;
  std::function<void(const vt::SessionConfig&)> check;
};

TEST(SessionConfig, MemberConversions) {
  using C = vt::SessionConfig;
  // Each case starts from custom_config, so a member that comes back at its default proves the
  // parse reset it. In the numeric cases a float is first truncated toward zero, then reduced
  // modulo 2^32 for 32-bit fields or 2^16 for ports. For example, -5 becomes 2^32-5 = 4294967291,
  // and 4294967297 becomes 1.
  const std::vector<MemberCase> cases = {
      {R"({"schema":"something.else"})", [](const C& c) { EXPECT_EQ(c.schema, "something.else"); }},
      {R"({"duration_sec":2.9})", [](const C& c) { EXPECT_EQ(c.duration_sec, 2u); }},
      {R"({"duration_sec":true,"window_ms":false})",
       [](const C& c) {
         // JSON booleans are accepted as numbers: true converts to 1 and false to 0.
         EXPECT_EQ(c.duration_sec, 1u);
         EXPECT_EQ(c.window_ms, 0u);
       }},
      {R"({"duration_sec":-5})", [](const C& c) { EXPECT_EQ(c.duration_sec, 4294967291u); }},
      {R"({"duration_sec":4294967297})", [](const C& c) { EXPECT_EQ(c.duration_sec, 1u); }},
      // Floating values outside the field's range: truncated toward zero, then wrapped.
      {R"({"duration_sec":-1.5})", [](const C& c) { EXPECT_EQ(c.duration_sec, 4294967295u); }},
      {R"({"window_ms":4294967296.5})", [](const C& c) { EXPECT_EQ(c.window_ms, 0u); }},
      {R"({"probe":{"timeout_ms":1e300}})",
       [](const C& c) {
         // 1e300 is first reduced modulo 2^64 and then cut to 32 bits, so the expected value is
         // computed the same way instead of being written out.
         const double m = std::fmod(1e300, 18446744073709551616.0);
         EXPECT_EQ(c.timeout_ms, static_cast<std::uint32_t>(static_cast<std::uint64_t>(m)));
       }},
      {R"({"local_agent":{"listen_port":70000},"peer_agent":{"port":-1}})",
       [](const C& c) {
         // 70000 - 65536 = 4464, and -1 wraps to 65535 in the 16-bit port.
         EXPECT_EQ(c.local_agent.listen_port, 4464);
         EXPECT_EQ(c.peer_agent.port, 65535);
       }},
      {R"({"local_agent":{"listen_port":-1.5,"id":1e20}})",
       [](const C& c) {
         // -1.5 truncates to -1 and wraps to 65535. 1e20 exceeds 2^64, so five times 2^64 is taken
         // off before the low 32 bits are kept.
         EXPECT_EQ(c.local_agent.listen_port, 65535);
         EXPECT_EQ(c.local_agent.id, static_cast<std::uint32_t>(static_cast<std::uint64_t>(
                                         100000000000000000000.0 - 5.0 * 18446744073709551616.0)));
       }},
      {R"({"local_agent":null,"peer_agent":[1,2]})",
       [](const C& c) {
         // An agent member that is null, an array, a string or a number counts as absent and
         // leaves the defaults, whereas probe and output fail on such values.
         EXPECT_EQ(c.local_agent.listen_ip, "0.0.0.0");
         EXPECT_EQ(c.peer_agent.port, 39090);
       }},
      {R"({"local_agent":"x","peer_agent":5})", [](const C& c) { EXPECT_EQ(c.local_agent.id, 0u); }},
      // Address members the agent does not carry are ignored.
      {R"({"local_agent":{"host":"h","port":1,"id":3},"peer_agent":{"listen_ip":"1.2.3.4","listen_port":2}})",
       [](const C& c) {
         // id is read, while the local host and port and the peer's listen pair stay at their
         // defaults even though the input names them.
         EXPECT_EQ(c.local_agent.id, 3u);
         EXPECT_EQ(c.local_agent.host, "");
         EXPECT_EQ(c.local_agent.port, 39090);
         EXPECT_EQ(c.peer_agent.listen_ip, "0.0.0.0");
         EXPECT_EQ(c.peer_agent.listen_port, 39090);
       }},
      {R"({"probe":{"payload_sizes_bytes":[]}})",
       [](const C& c) { EXPECT_EQ(c.payload_sizes_bytes, std::vector<std::uint32_t>{1200}); }},
      {R"({"probe":{"payload_sizes_bytes":1400}})",
       [](const C& c) { EXPECT_EQ(c.payload_sizes_bytes, std::vector<std::uint32_t>{1200}); }},
      {R"({"probe":{"payload_sizes_bytes":null}})",
       [](const C& c) { EXPECT_EQ(c.payload_sizes_bytes, std::vector<std::uint32_t>{1200}); }},
      {R"({"probe":{"payload_sizes_bytes":{"a":1}}})",
       [](const C& c) { EXPECT_EQ(c.payload_sizes_bytes, std::vector<std::uint32_t>{1200}); }},
      {R"({"probe":{"payload_sizes_bytes":[1400,500]}})",
       [](const C& c) { EXPECT_EQ(c.payload_sizes_bytes, (std::vector<std::uint32_t>{1400, 500})); }},
      {R"({"probe":{"payload_sizes_bytes":[1400.9,true,-1]}})",
       [](const C& c) {
         // Each element is converted on its own: 1400.9 truncates to 1400, true becomes 1 and -1
         // wraps to 4294967295.
         EXPECT_EQ(c.payload_sizes_bytes, (std::vector<std::uint32_t>{1400, 1, 4294967295u}));
       }},
      {R"({"probe":{},"output":{}})", [](const C& c) { EXPECT_EQ(c.transport, "udp"); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    vt::SessionConfig got = custom_config();
    std::string err;
    const json value = json::parse(tc.text);
    ASSERT_TRUE(vt::parse_session_config_json(value, &got, &err)) << err;
    // document is the exact input value, whatever members were converted or defaulted.
    EXPECT_EQ(got.document, value);
    tc.check(got);
  }
}

TEST(SessionConfig, UnknownMembersSurviveOnlyInDocument) {
  // Unknown members are accepted without error, both at top level and inside probe.
  const json value = json::parse(R"({"extra":{"deep":[1,2]},"probe":{"more":true},"window_ms":5})");
  vt::SessionConfig got;
  ASSERT_TRUE(vt::parse_session_config_json(value, &got));
  EXPECT_EQ(got.window_ms, 5u);
  EXPECT_EQ(got.document, value);
  // The writer emits only the members it knows, so unknown ones are not written out again.
  EXPECT_FALSE(vt::session_config_to_json(got).contains("extra"));
}

TEST(SessionConfig, WrongKindsFailWithLibraryTextAndLeaveOutUntouched) {
  const std::string not_object = "session config must be a JSON object";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"[]", not_object},
      {R"("text")", not_object},
      {"3", not_object},
      {"true", not_object},
      {"null", not_object},
      {R"({"schema":5})", "[json.exception.type_error.302] type must be string, but is number"},
      {R"({"session_name":null})", "[json.exception.type_error.302] type must be string, but is null"},
      {R"({"duration_sec":"30"})", "[json.exception.type_error.302] type must be number, but is string"},
      {R"({"window_ms":null})", "[json.exception.type_error.302] type must be number, but is null"},
      {R"({"window_ms":[1]})", "[json.exception.type_error.302] type must be number, but is array"},
      {R"({"local_agent":{"name":false}})", "[json.exception.type_error.302] type must be string, but is boolean"},
      {R"({"peer_agent":{"port":{}}})", "[json.exception.type_error.302] type must be number, but is object"},
      {R"({"probe":{"payload_sizes_bytes":[1400,"500"]}})",
       "[json.exception.type_error.302] type must be number, but is string"},
      {R"({"probe":{"payload_sizes_bytes":[null]}})",
       "[json.exception.type_error.302] type must be number, but is null"},
      {R"({"probe":null})", "[json.exception.type_error.306] cannot use value() with null"},
      {R"({"probe":[]})", "[json.exception.type_error.306] cannot use value() with array"},
      {R"({"output":"x"})", "[json.exception.type_error.306] cannot use value() with string"},
      {R"({"output":{"summary_path":1}})", "[json.exception.type_error.302] type must be string, but is number"},
      // The first failing member in reading order decides the text.
      {R"({"output":null,"window_ms":"w","schema":1})",
       "[json.exception.type_error.302] type must be string, but is number"},
      {R"({"output":null,"probe":{"timeout_ms":"t"}})",
       "[json.exception.type_error.302] type must be number, but is string"},
  };
  // The record's written text before each case; any change made by a failed parse would show up
  // against it.
  const vt::SessionConfig before = custom_config();
  const std::string before_text = vt::session_config_to_json(before).dump();
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    vt::SessionConfig got = before;
    // A marker document, so a failed parse that replaced document would be noticed.
    got.document = json::parse(R"({"marker":1})");
    std::string err;
    EXPECT_FALSE(vt::parse_session_config_json(json::parse(text), &got, &err));
    EXPECT_EQ(err, expected);
    EXPECT_EQ(vt::session_config_to_json(got).dump(), before_text);
    // The unwritten host has no place in the written text, so it is checked on its own.
    EXPECT_EQ(got.local_agent.host, "ignored-host");
    EXPECT_EQ(got.document, json::parse(R"({"marker":1})"));
    // A null error pointer is allowed, and the call fails the same way.
    EXPECT_FALSE(vt::parse_session_config_json(json::parse(text), &got, nullptr));
  }
  std::string err;
  // With a null output record the call fails with the not-an-object message, even for a valid
  // empty object.
  EXPECT_FALSE(vt::parse_session_config_json(json::object(), nullptr, &err));
  EXPECT_EQ(err, not_object);
}

// Builds `levels` arrays nested inside one another, the innermost empty; a `levels` of 1 or less
// gives a single empty array.
json nested_arrays(int levels) {
  json j = json::array();
  for (int i = 1; i < levels; ++i) {
    json outer = json::array();
    outer.push_back(std::move(j));
    j = std::move(outer);
  }
  return j;
}

TEST(SessionConfig, DeeplyNestedValueIsUnparsable) {
  json ok = json::object();
  // 63 arrays under the top object make 64 levels, which parse; one level more fails.
  ok["extra"] = nested_arrays(63);  // 64 levels with the top object
  vt::SessionConfig got;
  EXPECT_TRUE(vt::parse_session_config_json(ok, &got));

  for (int levels : {64, 100000}) {
    json deep = json::object();
    deep["extra"] = nested_arrays(levels);
    vt::SessionConfig untouched = custom_config();
    std::string err;
    EXPECT_FALSE(vt::parse_session_config_json(deep, &untouched, &err));
    // The failure is reported as parse error 101 even though the input is an already built value,
    // not text.
    EXPECT_NE(err.find("[json.exception.parse_error.101]"), std::string::npos) << err;
    EXPECT_EQ(untouched.session_name, "lab-path");
    // A failed parse does not set document, which custom_config leaves null.
    EXPECT_TRUE(untouched.document.is_null());
  }
}

TEST(SessionConfigFile, LoadsFirstValueOfTheFile) {
  testsupport::TempDir dir;
  // Each file holds a first complete object followed by trailing text, a second value or only
  // whitespace; all three load as that first object.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"trailing.json", R"({"window_ms": 250} trailing words, {"not": json)"},
      {"two.json", "{\"window_ms\": 250}\n{\"window_ms\": 999}\n"},
      {"plain.json", "\n  {\"window_ms\": 250, \"probe\": {\"payload_sizes_bytes\": [100]}}\n"},
  };
  for (const auto& [name, text] : files) {
    SCOPED_TRACE(name);
    const auto path = (dir.path() / name).string();
    testsupport::write_file(path, text);
    vt::SessionConfig got;
    std::string err = "untouched";
    ASSERT_TRUE(vt::load_session_config(path, &got, &err)) << err;
    // Success leaves the error string as it was.
    EXPECT_EQ(err, "untouched");
    EXPECT_EQ(got.window_ms, 250u);
    EXPECT_EQ(got.document["window_ms"], 250);
  }
}

TEST(SessionConfigFile, Failures) {
  testsupport::TempDir dir;
  // A path under a directory that does not exist, and a path that is itself a directory, both fail
  // at opening.
  const auto missing = (dir.path() / "no such dir" / "cfg.json").string();
  const auto directory = dir.path().string();
  struct FileCase {
    std::string name;
    std::string text;
    std::vector<std::string> expected_parts;
  };
  // Empty or blank text, a syntax error, a comment and 200 nested arrays all fail as parse error
  // 101. A top-level array gets the not-an-object message, and a number in place of probe gets the
  // value() error.
  const std::vector<FileCase> cases = {
      // The installed library words the empty-input description its own way; compare the stable part.
      {"empty.json", "", {"[json.exception.parse_error.101]", "line 1, column 1"}},
      {"blank.json", "  \n\t ", {"[json.exception.parse_error.101]"}},
      {"syntax.json", "{\"window_ms\": }", {"[json.exception.parse_error.101]", " at line 1, column "}},
      {"comment.json", "// settings\n{}", {"[json.exception.parse_error.101]"}},
      {"deep.json", "{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}",
       {"[json.exception.parse_error.101]"}},
      {"array.json", "[{\"window_ms\": 5}]", {"session config must be a JSON object"}},
      {"wrong.json", "{\"probe\": 7}", {"[json.exception.type_error.306] cannot use value() with number"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto path = (dir.path() / tc.name).string();
    testsupport::write_file(path, tc.text);
    vt::SessionConfig got = custom_config();
    std::string err;
    EXPECT_FALSE(vt::load_session_config(path, &got, &err));
    // Each listed part must appear somewhere in the message, so wording outside those parts may
    // differ.
    for (const auto& part : tc.expected_parts) EXPECT_NE(err.find(part), std::string::npos) << err;
    EXPECT_EQ(got.session_name, "lab-path");
  }
  for (const auto& path : {missing, directory}) {
    vt::SessionConfig got = custom_config();
    std::string err;
    EXPECT_FALSE(vt::load_session_config(path, &got, &err));
    // The message ends with the path exactly as it was passed.
    EXPECT_EQ(err, "failed to open session config: " + path);
    EXPECT_EQ(got.session_name, "lab-path");
    // With a null error pointer the call still fails.
    EXPECT_FALSE(vt::load_session_config(path, &got, nullptr));
  }
}

}  // namespace
