/*
 * Each kind of field in one record is bound to ReadJsonFields through readAll, and the tests check
 * what each JSON input leaves in the record or which error it names. The record's defaults are
 * what the absent, null, lenient and refused cases expect to survive. The last test reads a nested
 * object through a JsonMemberReader.
 */
#include "base/json_fields.h"

#include <gtest/gtest.h>

namespace vostrel::base {
namespace {

// Every kind of field, bound to one record.
struct record {
  // Non-empty defaults let a test tell a kept field from one that was written.
  std::string text = "keep";
  std::int64_t number = 7;
  bool flag = false;
  std::optional<bool> maybe;
  std::optional<double> ratio;
  std::vector<std::string> texts{"keep"};
};

Status readAll(std::string_view json, record& r, JsonReadOptions options = {}) {
  auto j = ParseJson(json);
  // This is EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions
  // returning void.
  EXPECT_TRUE(j) << json;
  return ReadJsonFields(*j,
                        {{"text", &r.text},
                         {"number", &r.number},
                         {"flag", &r.flag},
                         {"maybe", &r.maybe},
                         {"ratio", &r.ratio},
                         {"texts", &r.texts}},
                        options);
}

TEST(ReadJsonFields, Kinds) {
  record r;
  ASSERT_TRUE(readAll(
      R"({"text":"a","number":-3,"flag":true,"maybe":false,"ratio":0.5,"texts":["x",null,"y"],"other":{}})", r));
  EXPECT_EQ(r.text, "a");
  EXPECT_EQ(r.number, -3);
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.maybe, false);
  EXPECT_EQ(r.ratio, 0.5);
  EXPECT_EQ(r.texts, (std::vector<std::string>{"x", "", "y"}));
}

TEST(ReadJsonFields, AbsentAndNullKeepTheField) {
  for (std::string_view json : {"{}", R"({"text":null,"number":null,"flag":null,"maybe":null,"ratio":null,"texts":null})"}) {
    record r;
    ASSERT_TRUE(readAll(json, r)) << json;
    EXPECT_EQ(r.text, "keep");
    EXPECT_EQ(r.number, 7);
    // The optionals stay disengaged, which shows that nothing was assigned to them.
    EXPECT_FALSE(r.maybe);
    EXPECT_FALSE(r.ratio);
    EXPECT_EQ(r.texts, std::vector<std::string>{"keep"});
  }
}

TEST(ReadJsonFields, WrongTypeFailsNamingTheMember) {
  struct row {
    std::string_view json;
    std::string_view error;
  };
  // In the last row, table order (text, number, flag) makes number the first failure. So flag's 2
  // is never reported, and text has already been filled.
  for (const row& c : std::initializer_list<row>{
           {R"({"text":1})", "text is not text"},
           {R"({"number":"5"})", "number is not an integer"},
           {R"({"number":1.5})", "number is not an integer"},
           {R"({"number":9223372036854775808})", "number is not an integer"},
           {R"({"flag":1})", "flag is not true or false"},
           {R"({"maybe":"true"})", "maybe is not true or false"},
           {R"({"ratio":"0.5"})", "ratio is not a number"},
           {R"({"texts":"x"})", "texts is not a list of texts"},
           {R"({"texts":["x",2]})", "texts is not a list of texts"},
           {R"({"text":"a","number":true,"flag":2})", "number is not an integer"},
       }) {
    record r;
    auto st = readAll(c.json, r);
    ASSERT_FALSE(st) << c.json;
    EXPECT_EQ(st.error().Message(), c.error) << c.json;
  }
}

TEST(ReadJsonFields, LenientReadsAWrongTypeAsAbsent) {
  record r;
  ASSERT_TRUE(readAll(R"({"text":1,"number":"5","flag":"x","maybe":0,"ratio":[],"texts":[1],"other":2})", r,
                      {.wrongType = JsonWrongType::readsAsAbsent}));
  EXPECT_EQ(r.text, "keep");
  EXPECT_EQ(r.number, 7);
  EXPECT_FALSE(r.maybe);
  EXPECT_EQ(r.texts, std::vector<std::string>{"keep"});
}

TEST(ReadJsonFields, NullEntryCanBeRefused) {
  record r;
  auto st = readAll(R"({"texts":["x",null]})", r, {.nullEntry = JsonNullEntry::isWrongType});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "texts is not a list of texts");
  // The list is refused whole, so the field keeps "keep" rather than taking "x".
  EXPECT_EQ(r.texts, std::vector<std::string>{"keep"});
}

TEST(ReadJsonFields, NotAnObject) {
  for (std::string_view json : {"null", "[]", R"("x")", "1"}) {
    record r;
    // Even lenient options fail a non-object, because the object check comes before any field is
    // read.
    auto st = readAll(json, r, {.wrongType = JsonWrongType::readsAsAbsent});
    ASSERT_FALSE(st) << json;
    EXPECT_EQ(st.error().Message(), "want an object");
  }
}

TEST(ReadJsonFields, MemberReaderSeesPresentValuesOnly) {
  auto j = ParseJson(R"({"a":{"b":"x"},"n":null,"bad":3})");
  ASSERT_TRUE(j);
  std::string b;
  int calls = 0;
  auto nested = [&](const Json& v) -> Status {
    ++calls;
    return ReadJsonFields(v, {{"b", &b}});
  };
  // Only "a" is present and not null, so the reader runs once; "n" is null and "missing" is
  // absent.
  ASSERT_TRUE(ReadJsonFields(*j, {{"a", nested}, {"n", nested}, {"missing", nested}}));
  EXPECT_EQ(b, "x");
  EXPECT_EQ(calls, 1);
  // The 3 reaches the nested reader, whose own ReadJsonFields fails on a non-object. The outer
  // call's lenient option does not cover a reader's failure.
  auto st = ReadJsonFields(*j, {{"bad", nested}}, {.wrongType = JsonWrongType::readsAsAbsent});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "want an object");
}

}  // namespace
}  // namespace vostrel::base
