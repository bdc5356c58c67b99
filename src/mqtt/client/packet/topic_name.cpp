#include "mqtt/client/packet/topic_name.hpp"

#include "platform/quote.hpp"
#include "platform/utf8.hpp"

namespace wattlark::mqtt::client {
namespace {

Error invalid(std::string_view topic, std::string_view why) {
  std::string text = "invalid topic name ";
  platform::AppendQuoted(text, topic);
  text.append(": ").append(why);
  return Error(std::move(text));
}

}  // namespace

std::optional<Error> ValidateTopicName(std::string_view topic) {
  if (topic.empty()) return invalid(topic, "empty");
  if (topic.size() > 0xFFFF) return Error("invalid topic name: longer than 65535 bytes");
  if (!platform::utf8::IsValid(topic)) return invalid(topic, "not valid UTF-8");
  if (topic.find('\0') != std::string_view::npos) return invalid(topic, "holds U+0000");
  if (topic.find('+') != std::string_view::npos) return invalid(topic, "holds the wildcard \"+\"");
  if (topic.find('#') != std::string_view::npos) return invalid(topic, "holds the wildcard \"#\"");
  return std::nullopt;
}

}  // namespace wattlark::mqtt::client
