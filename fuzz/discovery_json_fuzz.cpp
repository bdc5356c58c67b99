// The JSON that reaches Home Assistant, for arbitrary bytes as the device id
// (and as plain strings and keys of the writer).
//
// The document must be compact, well-formed UTF-8 JSON that a strict reader
// reads back to the very strings it was built from, with each byte that is
// not valid UTF-8 read back as U+FFFD; "<", ">", "&", U+2028 and U+2029 never
// appear unescaped.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "homeassistant/homeassistant.hpp"
#include "homeassistant/json_writer.hpp"
#include "homeassistant/linky.hpp"
#include "linky/catalogue.hpp"
#include "support/bytes.hpp"
#include "support/check.hpp"
#include "support/json_reader.hpp"
#include "support/utf8_reference.hpp"

namespace wattlark::fuzz {
namespace {

using testing::JsonRead;
using testing::JsonValue;
using testing::ReadJson;
namespace utf8 = testing::utf8;
using Kind = JsonValue::Kind;

// Both writers' output passes through here, so the escaping rules are enforced on it in one place.
// The raw bytes are searched before parsing because the parsed strings no longer show whether a
// character was escaped.
JsonValue read(std::string_view json) {
  Check(json.find_first_of("<>&") == std::string_view::npos, "no raw '<', '>' or '&'");
  // Each separator is three bytes in UTF-8 (E2 80 A8 and E2 80 A9), so it is searched for as a
  // whole sequence. A find_first_of would stop at a lone E2, which also begins harmless characters
  // such as the euro sign.
  Check(json.find("\u2028") == std::string_view::npos &&
            json.find("\u2029") == std::string_view::npos,
        "no raw U+2028 or U+2029");
  JsonRead result = ReadJson(json, /*compact=*/true);
  // The reader's own error is printed ahead of the Check, whose text is fixed and cannot say what
  // was wrong.
  if (!result.ok) std::fprintf(stderr, "%s\n", result.error.c_str());
  Check(result.ok, "the output is compact, strict JSON");
  // A member of a local is not moved implicitly on return; without std::move the whole tree would
  // be copied.
  return std::move(result.value);
}

// Takes a pointer so that the result of Find can be passed straight in: an absent member is null
// and gives false. `raw` is the text before writing, so it is sanitized here and not by the
// callers.
bool isString(const JsonValue* value, std::string_view raw) {
  return value != nullptr && value->kind == Kind::kString && value->text == utf8::Sanitized(raw);
}

// Tries the text in three positions: a lone string, an object key and an array item. A byte FF,
// for instance, must come back from each as EF BF BD, the UTF-8 form of U+FFFD.
void checkWriter(std::string_view text) {
  std::string alone;
  homeassistant::AppendJsonString(alone, text);
  const JsonValue string = read(alone);
  Check(string.kind == Kind::kString && string.text == utf8::Sanitized(text),
        "a string reads back as itself, invalid bytes as U+FFFD");

  homeassistant::JsonWriter writer;
  writer.BeginObject();
  writer.Key(text);
  writer.BeginArray();
  writer.String(text);
  // The cast comes before the minus because size_t is unsigned and would wrap. A three-byte text
  // gives -3, an empty one 0.
  writer.Integer(-static_cast<std::int64_t>(text.size()));
  writer.Null();
  writer.BeginObject();
  writer.EndObject();
  writer.EndArray();
  writer.EndObject();
  const JsonValue object = read(std::move(writer).Take());
  // The count is checked ahead of members[0], as the item count is ahead of the indexing below.
  Check(object.kind == Kind::kObject && object.members.size() == 1, "one member");
  const auto& [key, array] = object.members[0];  // name, value
  Check(key == utf8::Sanitized(text), "a key reads back as itself");
  Check(array.kind == Kind::kArray && array.items.size() == 4, "four items");
  Check(isString(&array.items[0], text), "an item reads back as itself");
  // Numbers are compared by their digits as text, so "-3.0" or "-0" would not pass for -3 or 0.
  Check(array.items[1].kind == Kind::kNumber &&
            array.items[1].text == std::to_string(-static_cast<std::int64_t>(text.size())),
        "an integer reads back as itself");
  Check(array.items[2].kind == Kind::kNull, "null reads back as null");
  Check(array.items[3].kind == Kind::kObject && array.items[3].members.empty(), "an empty object");
}

// The service's own document, or the second one (`object` "_meter") with every other sensor.
void checkDiscovery(std::string_view deviceId, const homeassistant::DiscoveryPayload& payload,
                    std::string_view object) {
  const homeassistant::Discovery& document = payload.document;
  // The topic is not JSON, so the id is compared unsanitized here, whereas "ids" below is compared
  // in its sanitized form. The suffix follows the id without a slash: id "abc" with "_meter" gives
  // "homeassistant/device/abc_meter/config".
  Check(payload.topic ==
            "homeassistant/device/" + std::string(deviceId) + std::string(object) + "/config",
        "the discovery topic carries the device id as it is");
  const JsonValue root = read(document.JSON());

  Check(root.kind == Kind::kObject, "the document is an object");
  Check(isString(root.Find("availability_topic"), document.AvailabilityTopic),
        "availability_topic reads back");
  const JsonValue* qos = root.Find("qos");
  Check(qos != nullptr && qos->kind == Kind::kNumber && qos->text == "2", "qos is 2");

  const JsonValue* device = root.Find("dev");
  Check(device != nullptr && device->kind == Kind::kObject, "dev is an object");
  const JsonValue* ids = device->Find("ids");
  Check(ids != nullptr && ids->kind == Kind::kArray && ids->items.size() == 1 &&
            isString(&ids->items[0], deviceId),
        "the device id reads back as itself");

  const JsonValue* components = root.Find("cmps");
  // Equal sizes also keep the index in the loop below within `members`.
  Check(components != nullptr && components->kind == Kind::kObject &&
            components->members.size() == document.Components.size(),
        "one member per sensor");
  // Walks the parsed members in step with Components instead of looking each up by name, so a
  // sensor written out of order fails too.
  std::size_t i = 0;
  for (const auto& [key, component] : document.Components) {
    const auto& [name, sensor] = components->members[i++];
    Check(name == utf8::Sanitized(key), "sensors in byte order of their keys, keys read back");
    // Both sides are in-memory strings that never went through JSON, so the raw id is the right
    // prefix, even when it holds invalid UTF-8.
    Check(key == component.UniqueID && key.starts_with(std::string(deviceId) + "_"),
          "a sensor's key is its unique id, the device id and its value id");
    Check(isString(sensor.Find("state_topic"), component.StateTopic), "state_topic reads back");
    Check(isString(sensor.Find("unique_id"), component.UniqueID), "unique_id reads back");
    Check(isString(sensor.Find("name"), component.Name), "name reads back");
  }
}

}  // namespace
}  // namespace wattlark::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = wattlark::fuzz::AsText(data, size);
  wattlark::fuzz::checkWriter(text);
  wattlark::fuzz::checkDiscovery(
      text,
      wattlark::homeassistant::LinkyDiscoveryPayload("1.0.0", text, wattlark::linky::kCatalogue),
      "");
  // The same id goes through the second document, whose topic differs from the first by the
  // suffix.
  wattlark::fuzz::checkDiscovery(
      text,
      wattlark::homeassistant::MeterDiscoveryPayload("1.0.0", text, wattlark::linky::kEveryValue),
      wattlark::homeassistant::kMeterDocumentSuffix);
  return 0;
}
