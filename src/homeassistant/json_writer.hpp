#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wattlark::homeassistant {

// Appends `text` as a JSON string in the form Home Assistant receives from us:
// '"' and '\' escaped with a backslash; \b \f \n \r \t; other control
// characters as \u00xx (lower-case hex); "<", ">", "&", U+2028 and U+2029 as
// \u escapes so the document is safe to embed in HTML and JavaScript; each
// byte that is not part of valid UTF-8 as \ufffd; every other character as its
// UTF-8 bytes.
void AppendJsonString(std::string& out, std::string_view text);

// A minimal streaming JSON writer with no white space between tokens. The
// caller is responsible for well-formed nesting; the writer places commas.
class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The key of the next member; the value follows with one of the calls below.
  void Key(std::string_view key);
  void String(std::string_view text);
  void Integer(std::int64_t value);
  void Null();

  std::string Take() && { return std::move(out_); }

 private:
  void beginValue();

  std::string out_;
  std::vector<bool> hasMembers_;  // one entry per open object or array
  bool afterKey_ = false;
};

}  // namespace wattlark::homeassistant
