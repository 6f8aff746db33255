/*
 * Tests reading and writing a context scope. An exact JSON text must survive a read and a write
 * unchanged. Reading fills defaults for missing optional members, skips unknown members and
 * accepts an array form and a tagged access form. Malformed input must be refused with a given
 * message. Equality compares every field, including whether source_id is present.
 */
#include "keelbrook_protocol/scope.hpp"

#include <gtest/gtest.h>

namespace tavrel::keelbrook {
namespace {

constexpr std::string_view kFullScope =
    R"({"workspace_id":"w1","workspace_name":"Wörk \"one\"","project_id":"p1",)"
    R"("project_name":"Proj\n\u0001","access":"read_write","source":"channel","source_id":null,)"
    R"("collaboration_session":"cs","knowledge_revision":"k7","pack_revision":"p2",)"
    R"("focus_digest":"fd"})";

TEST(ContextScope, WritesTheExactTextItReads) {
  auto scope = read_context_scope(kFullScope);
  ASSERT_TRUE(scope) << scope.error().message;
  EXPECT_EQ(scope->workspace_name, "Wörk \"one\"");
  EXPECT_EQ(scope->access, ContextAccess::ReadWrite);
  EXPECT_EQ(scope->source_id, std::nullopt);
  // The writer reproduces this text byte for byte, keeping the members in declaration order and
  // writing the null source_id.
  EXPECT_EQ(write_context_scope(*scope), kFullScope);
}

TEST(ContextScope, DefaultsSkipsUnknownAndAcceptsOtherForms) {
  // The unknown "future" member is skipped. Access is given as an object whose one key names the
  // variant. The three revision members are left out.
  auto scope = read_context_scope(
      R"({"future":[1,2],"workspace_id":"w","workspace_name":"W","project_id":"p",)"
      R"("project_name":"P","access":{"read_only":null},"source":"s",)"
      R"("collaboration_session":"c"})");
  ASSERT_TRUE(scope) << scope.error().message;
  EXPECT_EQ(scope->access, ContextAccess::ReadOnly);
  EXPECT_EQ(scope->knowledge_revision, "");
  EXPECT_EQ(scope->pack_revision, "");
  EXPECT_EQ(scope->focus_digest, "");
  // Writing back drops the unknown member and writes every known one.
  EXPECT_EQ(write_context_scope(*scope),
            R"({"workspace_id":"w","workspace_name":"W","project_id":"p","project_name":"P",)"
            R"("access":"read_only","source":"s","source_id":null,"collaboration_session":"c",)"
            R"("knowledge_revision":"","pack_revision":"","focus_digest":""})");

  // Nine values are accepted and the missing tenth, focus_digest, defaults to empty. The
  // seven-value array further down is refused, so only the trailing members that have defaults may
  // be left out.
  auto from_array = read_context_scope(R"(["w","W","p","P","read_only","s","sid","c","k"])");
  ASSERT_TRUE(from_array) << from_array.error().message;
  EXPECT_EQ(from_array->source_id, "sid");
  EXPECT_EQ(from_array->knowledge_revision, "k");
  EXPECT_EQ(from_array->focus_digest, "");
}

TEST(ContextScope, RefusesMalformedScopes) {
  const std::string base =
      R"("workspace_id":"w","workspace_name":"W","project_id":"p","project_name":"P",)"
      R"("source":"s","collaboration_session":"c")";
  struct Case {
    std::string text;
    const char* message;
  };
  // Variant names are case-sensitive. A null is refused even for a member that has a default. A
  // repeated key is refused with any message, because the empty string is a substring of every
  // message.
  const Case cases[] = {
      {"{" + base + R"(,"access":"READ_ONLY"})",
       "unknown variant `READ_ONLY`, expected `read_only` or `read_write`"},
      {"{" + base + R"(,"access":5})", "expected variant identifier"},
      {"{" + base + "}", "missing field `access`"},
      {"{" + base + R"(,"access":"read_only","pack_revision":null})", "invalid type: null"},
      {"{" + base + R"(,"access":"read_only","source":"again"})", ""},  // given twice
      {"{" + base + R"(,"access":"read_only","source_id":7})", "invalid type: integer `7`"},
      {R"(["w","W","p","P","read_only","s","sid"])", "invalid length 7"},
      {"\"scope\"", "expected struct ContextScope"},
  };
  for (const auto& c : cases) {
    auto read = read_context_scope(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().message.find(c.message), std::string::npos)
        << c.text << ": " << read.error().message;
  }
}

TEST(ContextScope, AbsentSourceIdDiffersFromEmpty) {
  // Two default scopes are equal. An empty source_id is not equal to an absent one, and a change
  // to any other field also breaks equality.
  ContextScope a;
  ContextScope b;
  b.source_id = "";
  EXPECT_NE(a, b);
  b.source_id.reset();
  EXPECT_EQ(a, b);
  b.focus_digest = "x";
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tavrel::keelbrook
