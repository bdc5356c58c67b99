#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wattlark::testing {

struct JsonMember;

// A JSON value as a reader sees it: strings decoded, members in document order.
struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // a string's decoded UTF-8, or a number as written
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;

  // The member named `key`, or nullptr.
  const JsonValue* Find(std::string_view key) const;
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

struct JsonRead {
  bool ok = false;
  JsonValue value;
  std::string error;  // what was wrong and where, when !ok
};

// A strict reader of one JSON text (RFC 8259): the input must be well-formed
// UTF-8; strings hold no raw control character; \u escapes must pair their
// surrogates; numbers follow the grammar exactly; an object repeats no key;
// nothing follows the value. With `compact`, white space between tokens is an
// error too.
JsonRead ReadJson(std::string_view text, bool compact);

}  // namespace wattlark::testing
