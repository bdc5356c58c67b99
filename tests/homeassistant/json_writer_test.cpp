/*
 * Pins the exact bytes of the JSON output: first how a single string is quoted and escaped, then
 * how the writer joins nested values. Whole strings are compared, so any change in escaping or
 * spacing shows up.
 */
#include "homeassistant/json_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace wattlark::homeassistant {
namespace {

using namespace std::string_view_literals;

std::string quoted(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

TEST(AppendJsonString, EscapesExactlyWhatHomeAssistantMustNotSeeRaw) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The sv suffix keeps the length of each literal, so the input that starts with a NUL is not cut
  // to nothing. "a\xff" and "b" are separate literals because a hex escape would otherwise take
  // the b as another digit.
  const Case cases[] = {
      {""sv, R"("")"sv},
      {"plain text: a/b ~ '+' #"sv, R"("plain text: a/b ~ '+' #")"sv},
      {"say \"hi\" \\ bye"sv, R"("say \"hi\" \\ bye")"sv},
      {"\b\f\n\r\t"sv, R"("\b\f\n\r\t")"sv},
      {"\0\x01\x0b\x1b\x1f"sv, R"("\u0000\u0001\u000b\u001b\u001f")"sv},
      {"\x7f"sv, "\"\x7f\""sv},  // DEL is not a JSON control character
      {"<a href=x>&amp;"sv, R"("\u003ca href=x\u003e\u0026amp;")"sv},
      {"Intensité"sv, "\"Intensité\""sv},
      {"\u2027|\u2028|\u2029|\u202a"sv, "\"\u2027|\\u2028|\\u2029|\u202a\""sv},
      {"\U0001F600 \uFFFD"sv, "\"\U0001F600 \uFFFD\""sv},
      // Each byte that does not belong to valid UTF-8 becomes one U+FFFD.
      {"a\xff"
       "b"sv,
       R"("a\ufffdb")"sv},
      {"\xe2\x80"sv, R"("\ufffd\ufffd")"sv},                      // truncated sequence
      {"\xc0\xaf"sv, R"("\ufffd\ufffd")"sv},                      // overlong "/"
      {"\xed\xa0\x80"sv, R"("\ufffd\ufffd\ufffd")"sv},            // surrogate
      {"\xf4\x90\x80\x80"sv, R"("\ufffd\ufffd\ufffd\ufffd")"sv},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoted(c.in), c.want) << "input: " << testing::PrintToString(std::string(c.in));
  }
}

TEST(JsonWriter, PlacesCommasAndColonsWithoutWhiteSpace) {
  JsonWriter json;
  json.BeginObject();
  json.Key("a");
  json.BeginArray();
  json.Integer(-7);
  json.String("x");
  json.Null();
  // An empty object still needs the comma before it and leaves {} behind.
  json.BeginObject();
  json.EndObject();
  json.EndArray();
  json.Key("b");
  json.BeginObject();
  json.Key("c");
  json.Integer(2);
  json.Key("d");
  json.BeginArray();
  json.EndArray();
  json.EndObject();
  json.Key("e<");
  json.String("");
  json.EndObject();
  EXPECT_EQ(std::move(json).Take(), R"({"a":[-7,"x",null,{}],"b":{"c":2,"d":[]},"e\u003c":""})");
}

}  // namespace
}  // namespace wattlark::homeassistant
