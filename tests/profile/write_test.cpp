// Writing the profile document: serialised before anything on disk is touched.

#include <gtest/gtest.h>

#include <string>

#include "profile/profile_builder.hpp"
#include "support/process.hpp"

namespace {

using nlohmann::json;

// The file a/b/profile.json sits under directories that do not exist yet, so the write has to
// create both parents.
TEST(ProfileWrite, TextFormAndParents) {
  testsupport::TempDir dir;
  const std::string path = dir.file("a/b/profile.json");
  const json doc = {{"b", 0.0}, {"a", {{"count", 2u}}}, {"name", "r\xc3\xa9seau"}};
  ASSERT_TRUE(vt::ProfileBuilder::write_profile_json(doc, path));
  // Keys come out sorted and indented by two spaces, with a final newline. 0.0 keeps its decimal
  // point, and the UTF-8 name is written as raw bytes rather than escaped.
  EXPECT_EQ(testsupport::read_file(path),
            "{\n  \"a\": {\n    \"count\": 2\n  },\n  \"b\": 0.0,\n  \"name\": \"r\xc3\xa9seau\"\n}\n");
  // An existing file is replaced whole.
  ASSERT_TRUE(vt::ProfileBuilder::write_profile_json(json::object(), path));
  EXPECT_EQ(testsupport::read_file(path), "{}\n");
}

TEST(ProfileWrite, FailuresReportFalse) {
  testsupport::TempDir dir;
  testsupport::write_file(dir.file("plain"), "x");
  // A path under a regular file, a directory as the target, and a device that refuses writes all
  // give false rather than throwing.
  EXPECT_FALSE(vt::ProfileBuilder::write_profile_json(json::object(), dir.file("plain/p.json")));
  EXPECT_FALSE(vt::ProfileBuilder::write_profile_json(json::object(), dir.path().string()));
  EXPECT_FALSE(vt::ProfileBuilder::write_profile_json(json::object(), "/dev/full"));
  EXPECT_EQ(testsupport::read_file(dir.file("plain")), "x");
}

TEST(ProfileWrite, UnserialisableDocumentTouchesNothing) {
  testsupport::TempDir dir;
  const std::string path = dir.file("new/p.json");
  const json doc = {{"name", std::string("\xff\xfe")}};  // not UTF-8
  // Serialisation throws before any directory is made or any file is opened, so the new parent
  // never appears and the old file keeps its text.
  EXPECT_THROW(vt::ProfileBuilder::write_profile_json(doc, path), json::type_error);
  EXPECT_FALSE(std::filesystem::exists(dir.file("new")));
  testsupport::write_file(dir.file("old.json"), "kept\n");
  EXPECT_THROW(vt::ProfileBuilder::write_profile_json(doc, dir.file("old.json")), json::type_error);
  EXPECT_EQ(testsupport::read_file(dir.file("old.json")), "kept\n");
}

}  // namespace
