/*
 * Table-driven tests of vt::parse_endpoint and vt::make_endpoint. Each case gives a "host:port"
 * text, whether it parses, and the host and port expected. The text splits at its last colon, so
 * hosts may hold colons or brackets. The port accepts leading whitespace, a single '+', leading
 * zeros and trailing non-digits, but refuses 0, anything above 65535, a minus sign and an empty
 * port. A refused text or a null output leaves the output untouched, and make_endpoint's text
 * always parses back to the same pair.
 */
#include "net/platform.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// host and port are compared only when ok is true; for refused texts they are filler.
struct EndpointCase {
  std::string text;
  bool ok;
  std::string host;
  std::uint16_t port;
};

TEST(Endpoint, AcceptedAndRefusedTexts) {
  const std::vector<EndpointCase> cases = {
      {"127.0.0.1:39090", true, "127.0.0.1", 39090},
      {"0.0.0.0:39090", true, "0.0.0.0", 39090},
      {"h:1", true, "h", 1},
      {"h:65535", true, "h", 65535},
      {"h:0", false, "", 0},
      {"h:65536", false, "", 0},
      {"h:-1", false, "", 0},
      {"h:-0", false, "", 0},
      {"h:" + std::string(20, '9'), false, "", 0},
      {"h:" + std::string(40, '0') + "80", true, "h", 80},
      {"h:429496729680", false, "", 0},  // would read 80 if truncated to 32 bits
      {"h", false, "", 0},
      {"", false, "", 0},
      {":39090", false, "", 0},
      {"h:", false, "", 0},
      {"h:80abc", true, "h", 80},
      {"h:80:", false, "", 0},  // the last colon splits, nothing after it
      {"h:+80", true, "h", 80},
      {"h: 80", true, "h", 80},
      {"h:\t\n80", true, "h", 80},
      {"h:+-80", false, "", 0},
      {"h:- 80", false, "", 0},
      {"h:abc", false, "", 0},
      {"h:+", false, "", 0},
      {"h: ", false, "", 0},
      {"a:b:53", true, "a:b", 53},
      {"[::1]:443", true, "[::1]", 443},
      {" h:80", true, " h", 80},
      {"Host.Example:8080", true, "Host.Example", 8080},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE("'" + tc.text + "'");
    // Starting from {"x", 7} rather than a blank value exposes any write that a refused parse
    // makes to the output.
    vt::EndpointAddress out{"x", 7};
    EXPECT_EQ(vt::parse_endpoint(tc.text, &out), tc.ok);
    if (tc.ok) {
      EXPECT_EQ(out.host, tc.host);
      EXPECT_EQ(out.port, tc.port);
    } else {
      // A failed parse leaves the output exactly as it was.
      EXPECT_EQ(out.host, "x");
      EXPECT_EQ(out.port, 7);
    }
  }
  // A null output is refused even for a text that would otherwise parse.
  EXPECT_FALSE(vt::parse_endpoint("h:80", nullptr));
}

TEST(Endpoint, MakeIsTheInverseOfParse) {
  const vt::EndpointAddress blank{};
  EXPECT_EQ(blank.host, "");
  EXPECT_EQ(blank.port, 0);
  EXPECT_EQ(vt::make_endpoint("10.0.0.2", 9), "10.0.0.2:9");
  EXPECT_EQ(vt::make_endpoint("[::1]", 65535), "[::1]:65535");
  vt::EndpointAddress out;
  // "a:b" with port 1 gives "a:b:1", which splits at the last colon back into host "a:b" and port
  // 1.
  ASSERT_TRUE(vt::parse_endpoint(vt::make_endpoint("a:b", 1), &out));
  EXPECT_EQ(out.host, "a:b");
  EXPECT_EQ(out.port, 1);
}

}  // namespace
