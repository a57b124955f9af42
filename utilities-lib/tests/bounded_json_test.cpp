#include "BoundedJson.h"

#include <gtest/gtest.h>

namespace {

std::string Nested(int levels, const std::string& inner = "1") {
  std::string text;
  for (int i = 0; i < levels; ++i) text += i % 2 ? "[" : "{\"a\":";
  text += inner;
  for (int i = levels; i-- > 0;) text += i % 2 ? "]" : "}";
  return text;
}

}  // namespace

TEST(BoundedJsonTest, NestingAndLengthAreBoundedBeforeParsing) {
  const std::string deep = "nested deeper than 256 levels", longer = "longer than 4194304 bytes";
  struct Case { const char* what; std::string text; std::string error; };  // no error: it parses
  const Case cases[] = {
      {"256 levels", Nested(256), ""},
      {"257 levels", Nested(257), deep},
      {"200 000 levels", Nested(200000), deep},
      // Brackets in strings, escaped quotes among them, are text, not nesting.
      {"brackets in a string", Nested(200, "\"\\\"" + std::string(1000, '[') + "\\\\\""), ""},
      {"closers first earn no depth", "]]]]" + Nested(257), deep},
      {"longest document", "\"" + std::string(BoundedJson::kMaxBytes - 2, 'x') + "\"", ""},
      {"one byte longer", "\"" + std::string(BoundedJson::kMaxBytes - 1, 'x') + "\"", longer},
  };
  for (const auto& c : cases) {
    try {
      BoundedJson::Parse<nlohmann::json>(c.text);
      EXPECT_EQ(c.error, "") << c.what;
    } catch (const nlohmann::json::parse_error& e) {
      EXPECT_NE(c.error, "") << c.what << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.what << ": " << e.what();
    }
  }
}
