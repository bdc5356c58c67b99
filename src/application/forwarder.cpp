/*
 * Turns each meter frame into MQTT messages and keeps an availability topic in step with the
 * meter's silence. Prepare builds and checks the topics and the discovery text before a connection
 * exists, and Start hands the connection messages to a publisher and puts a Forwarder over it.
 * Forward then works in a fixed order: dropped messages, availability, the meter's own discovery
 * document, values, defaults. lastPublished_ ties these together: publish writes an entry once a
 * text is queued, forgetDropped erases it when the message was lost, and a topic without an entry
 * is published whatever its text.
 */
#include "application/forwarder.hpp"

#include "homeassistant/linky.hpp"
#include "linky/catalogue.hpp"
#include "linky/published_text.hpp"
#include "mqtt/mqtt.hpp"
#include "platform/context.hpp"
#include "platform/quote.hpp"
#include "platform/utf8.hpp"

namespace wattlark::application {
namespace {

using platform::Attr;

constexpr std::string_view kOnline = "online";
constexpr std::string_view kOffline = "offline";

// The MQTT publisher as the forwarder sees it.
class MqttPublisher final : public UpdatePublisher {
 public:
  MqttPublisher(std::unique_ptr<mqtt::MQTT> mqtt, std::string availabilityTopic)
      : mqtt_(std::move(mqtt)), availabilityTopic_(std::move(availabilityTopic)) {}

  std::optional<Error> Publish(const std::stop_token& context, std::string_view topic,
                               std::string_view payload) override {
    return mqtt_->Publish(context, topic, payload);
  }
  // The caller gives only the payload: the topic is the will's, fixed at construction, so live
  // availability and the will speak on one topic.
  std::optional<Error> SetAvailability(const std::stop_token& context,
                                       std::string_view payload) override {
    return mqtt_->SetConnectionMessage(context, availabilityTopic_, payload);
  }
  std::optional<Error> Disconnect(const std::stop_token& context) override {
    return mqtt_->Disconnect(context);
  }
  std::set<std::string> TakeDroppedTopics() override { return mqtt_->TakeDroppedTopics(); }
  void Post(std::function<void()> task) override { mqtt_->Post(std::move(task)); }

 private:
  std::unique_ptr<mqtt::MQTT> mqtt_;
  std::string availabilityTopic_;
};

// The catalogue entry of `label`, or nullptr.
const linky::Value* catalogued(std::string_view label) {
  for (const linky::Value* value : linky::kEveryValue) {
    if (value->Name == label) return value;
  }
  return nullptr;
}

std::int64_t wholeSeconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

// The device id for an error text: quoted, and cut short when long, since
// an id that makes a topic too long has tens of thousands of bytes.
std::string describeDeviceId(std::string_view deviceId) {
  constexpr std::size_t kShown = 64;
  // Up to 128 bytes the id is shown whole; from 129 on at most 64 bytes appear, so a shortened
  // text leaves out more than half.
  if (deviceId.size() <= 2 * kShown) return "device id " + platform::Quote(deviceId);
  std::size_t cut = 0;
  while (cut < deviceId.size()) {
    // Steps by whole characters so that the cut does not split a UTF-8 sequence. With 63 ASCII
    // bytes and then a two-byte character, next reaches 65, the loop breaks and cut stays at 63.
    const std::size_t next = cut + platform::DecodeRune(deviceId, cut).size;
    if (next > kShown) break;
    cut = next;
  }
  return "device id of " + std::to_string(deviceId.size()) + " bytes starting " +
         platform::Quote(deviceId.substr(0, cut));
}

// Every topic the service will publish to, checked before anything starts.
std::optional<Error> checkTopics(std::string_view deviceId, const Prepared& prepared) {
  std::vector<std::string> topics{prepared.discoveryTopic, prepared.discovery.AvailabilityTopic};
  for (const auto& [label, topic] : prepared.topics)
    topics.push_back(topic);
  // These topics may be needed only later, once a frame shows a sensor. Checked here, a bad id
  // still stops the start instead of failing each publish while running.
  topics.push_back(homeassistant::MeterDiscoveryTopic(deviceId));
  for (const linky::Value* value : linky::kEveryValue)
    topics.push_back(homeassistant::StateTopic(deviceId, *value));
  for (std::string_view topic : topics) {
    if (auto error = mqtt::CheckTopic(topic)) {
      return Error::Wrap(describeDeviceId(deviceId) + " cannot form an MQTT topic: ", *error);
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<mqtt::RetainedMessage> Prepared::OnConnect() const {
  return {
      {discoveryTopic, discoveryText},
      {discovery.AvailabilityTopic, std::string(kOnline)},
  };
}

std::vector<mqtt::RetainedMessage> Prepared::OnDisconnect() const {
  return {Will()};
}

mqtt::RetainedMessage Prepared::Will() const {
  return {discovery.AvailabilityTopic, std::string(kOffline)};
}

std::expected<Prepared, StartupFailure> Prepare(std::string_view version, std::string_view deviceId,
                                                linky::Values values) {
  auto [topic, discovery] = homeassistant::LinkyDiscoveryPayload(version, deviceId, values);
  std::string text = discovery.JSON();
  TopicMap topics;
  for (const auto& [key, component] : discovery.Components) {
    topics.insert_or_assign(std::string(component.Linky->Name), component.StateTopic);
    // The same sensor's label in the other mode (EAST for BASE) publishes to
    // the same topic: the sensor is the meter's, whatever its mode.
    for (const linky::Value* counterpart : linky::kStandardCatalogue) {
      // The ID ties the two modes together since the labels differ: with BASE in the components,
      // EAST is added under BASE's topic, and a frame in either mode finds its route.
      if (counterpart->ID == component.Linky->ID) {
        topics.insert_or_assign(std::string(counterpart->Name), component.StateTopic);
      }
    }
  }
  // The text and the topic map were both read out of discovery above, which is moved from here.
  // From this point only prepared.discovery may be read.
  Prepared prepared{
      .version = std::string(version),
      .deviceId = std::string(deviceId),
      .discoveryTopic = std::move(topic),
      .discovery = std::move(discovery),
      .discoveryText = std::move(text),
      .topics = std::move(topics),
  };
  if (auto error = checkTopics(deviceId, prepared)) {
    return std::unexpected(
        StartupFailure{.message = "discovery payload error", .cause = std::move(*error)});
  }
  return prepared;
}

void WarnIfHomeAssistantIgnores(const platform::Logger& logger, std::string_view deviceId) {
  const auto character = homeassistant::CharacterHomeAssistantIgnores(deviceId);
  if (!character) return;
  logger.Warn("Home Assistant will ignore the discovery document",
              {Attr::Text("deviceid", deviceId), Attr::Bytes("character", *character),
               Attr::Text("allowed", "A-Z a-z 0-9 _ -")});
}

Forwarder::Forwarder(TopicMap topics, platform::Logger logger,
                     std::unique_ptr<UpdatePublisher> publisher, TimePoint started,
                     std::optional<MeterDocument> meterDocument)
    : logger_(std::move(logger)),
      publisher_(std::move(publisher)),
      meterDocument_(std::move(meterDocument)),
      silence_(started) {
  // Topics can be moved because the map was passed by value, while labels are const keys and get
  // copied. A label unknown to the catalogue keeps a null value, which forwardValue takes as
  // having no rules.
  for (auto& [label, topic] : topics) {
    const linky::Value* value = catalogued(label);
    routes_.emplace(label, Route{std::move(topic), value});
  }
}

Result<std::unique_ptr<UpdatePublisher>> StartMqttPublisher(const std::stop_token& context,
                                                            const platform::Url& brokerUrl,
                                                            mqtt::Options options,
                                                            platform::Logger logger,
                                                            platform::FatalReport& fatal) {
  // Copied before options is moved into mqtt::New below; read afterwards, the will might already
  // be gone.
  std::string availabilityTopic = options.will ? options.will->Topic : std::string();
  auto mqtt = mqtt::New(context, brokerUrl, std::move(options), std::move(logger), fatal);
  if (!mqtt) return Fail(mqtt.error());
  return std::make_unique<MqttPublisher>(std::move(*mqtt), std::move(availabilityTopic));
}

std::expected<std::unique_ptr<Forwarder>, StartupFailure> Start(
    const std::stop_token& context, const platform::Url& brokerUrl, const platform::Logger& logger,
    const Prepared& prepared, platform::FatalReport& fatal,
    const PublisherStarter& startPublisher) {
  mqtt::Options options{.OnConnect = prepared.OnConnect(),
                        .OnDisconnect = prepared.OnDisconnect(),
                        .will = prepared.Will(),
                        .deviceId = prepared.deviceId};
  auto publisher =
      startPublisher(context, brokerUrl, std::move(options), logger.WithGroup("mqtt"), fatal);
  if (!publisher) {
    return std::unexpected(
        StartupFailure{.message = "mqtt client error", .cause = publisher.error()});
  }
  // The silence clock starts only now, after the publisher is up, so the time spent starting it
  // does not count toward the meter's 30 seconds.
  return std::make_unique<Forwarder>(prepared.topics, logger, std::move(*publisher),
                                     std::chrono::steady_clock::now(),
                                     MeterDocument(prepared.version, prepared.deviceId));
}

void Forwarder::forgetDropped() {
  // Each call reports only the drops since the one before, so a topic taken here and not acted on
  // would stay marked as published.
  const std::set<std::string> dropped = publisher_->TakeDroppedTopics();
  if (dropped.empty()) return;
  // Which value of the topic went is not told: a newer one queued since may
  // be forgotten too, which costs at most one more publish of it.
  for (const std::string& topic : dropped)
    lastPublished_.erase(topic);
  if (meterDocument_ && dropped.contains(meterDocument_->Topic())) meterDocument_->MarkDropped();
}

void Forwarder::announce(const std::stop_token& context, const platform::StringMap& frame,
                         std::chrono::steady_clock::time_point now) {
  const linky::MeterSensors::Learnt learnt = meterDocument_->Learn(frame);
  if (learnt.unknownOption && rules_.WarnNow("OPTARIF", now)) {
    logger_.Warn("unknown tariff option", {Attr::Text("value", *learnt.unknownOption)});
  }
  if (learnt.changed) {
    std::string ids;
    for (const linky::Value* sensor : meterDocument_->Announced()) {
      if (!ids.empty()) ids += ' ';
      ids += sensor->ID;
    }
    if (ids.empty()) {
      logger_.Info("meter sensors withdrawn", {Attr::Text("topic", meterDocument_->Topic())});
    } else {
      logger_.Info("meter sensors announced",
                   {Attr::Text("topic", meterDocument_->Topic()), Attr::Text("sensors", ids)});
    }
  }
  // Asked on every frame, changed or not, because an earlier attempt may have failed or been
  // dropped. Test the pointer, not the text: an empty document is a real message, the one that
  // deletes the retained document.
  const std::string* document = meterDocument_->Unpublished();
  if (document == nullptr) return;
  if (const auto error = publisher_->Publish(context, meterDocument_->Topic(), *document)) {
    // Still unpublished: the next frame tries again.
    logger_.Error("mqtt publish error",
                  {Attr::Text("topic", meterDocument_->Topic()), Attr::Err(*error)});
    return;
  }
  meterDocument_->MarkPublished();
}

std::vector<const Route*> Forwarder::routesOf(std::string_view label) const {
  std::vector<const Route*> found;
  auto add = [&](const Routes& routes) {
    // A label can have several routes, and equal_range finds them by the view without building a
    // string. The pointers lead into map nodes, which stay put until MeterDocument::Learn clears
    // its routes, so they must not be kept past the current frame.
    const auto [first, last] = routes.equal_range(label);
    for (auto route = first; route != last; ++route)
      found.push_back(&route->second);
  };
  add(routes_);
  if (meterDocument_) add(meterDocument_->AnnouncedRoutes());
  return found;
}

void Forwarder::forwardValue(const std::stop_token& context, const std::string& label,
                             const std::string& value, const Route& route,
                             std::chrono::steady_clock::time_point now) {
  if (value.empty()) {
    // An empty retained message deletes the retained one at the broker.
    logger_.Warn("empty value not published", {Attr::Text("name", label)});
    return;
  }
  if (route.value == nullptr) {
    publish(context, label, value, route);
    return;
  }
  const linky::ValueRules::Verdict verdict = rules_.Judge(*route.value, value, now);
  using Judgement = linky::ValueRules::Judgement;
  if (verdict.judgement == Judgement::kHeld) {
    if (verdict.warn) {
      logger_.Warn("value held back", {Attr::Text("name", label), Attr::Text("value", value),
                                       Attr::Text("reason", verdict.reason)});
    }
    return;
  }
  if (verdict.judgement == Judgement::kTaken) {
    logger_.Warn("index change taken", {Attr::Text("name", label), Attr::Text("value", value),
                                        Attr::Text("reason", verdict.reason)});
  }
  // The rules judged the raw value, but what is sent and remembered is this text. It can be empty
  // though the value was not, and an empty payload would delete the retained message, hence the
  // second check.
  const std::string text = linky::PublishedText(*route.value, value);
  if (text.empty()) {
    // A name of spaces only, in every frame perhaps: once a minute is enough.
    if (rules_.WarnNow(label, now)) {
      logger_.Warn("empty value not published", {Attr::Text("name", label)});
    }
    return;
  }
  publish(context, label, text, route);
}

void Forwarder::publish(const std::stop_token& context, const std::string& label,
                        const std::string& text, const Route& route) {
  // Compared by topic, not label, so BASE and EAST share one memory. Texts 750, 750, 760 on a
  // topic give two publishes: the second equals the stored entry and returns, the third differs
  // and replaces it.
  const auto last = lastPublished_.find(route.topic);
  if (last != lastPublished_.end() && last->second == text) {
    logger_.Debug("skipping unchanged", {Attr::Text("name", label), Attr::Text("value", text)});
    return;
  }
  logger_.Debug("publishing update", {Attr::Text("name", label), Attr::Text("value", text)});
  if (const auto error = publisher_->Publish(context, route.topic, text)) {
    // The entry stays as it was, so the next frame carrying the label tries again.
    logger_.Error("mqtt publish error",
                  {Attr::Text("name", label), Attr::Text("value", text), Attr::Err(*error)});
    return;
  }
  lastPublished_.insert_or_assign(route.topic, text);
}

void Forwarder::setAvailability(const std::stop_token& context, std::string_view payload) {
  if (const auto error = publisher_->SetAvailability(context, payload)) {
    logger_.Error("mqtt publish error", {Attr::Text("availability", payload), Attr::Err(*error)});
  }
}

void Forwarder::Tick(const std::stop_token& context, TimePoint now) {
  // Check answers once for each silence, so repeated ticks stay quiet. With the last frame at 100
  // s, a tick at 129 s does nothing, one at 130 s sends offline and logs 30, and one at 131 s does
  // nothing.
  const auto silent = silence_.Check(now);
  if (!silent) return;
  setAvailability(context, kOffline);
  logger_.Warn("no data from the meter", {Attr::Int("seconds", wholeSeconds(*silent))});
}

void Forwarder::Forward(const std::stop_token& context, const platform::StringMap& frame,
                        TimePoint now) {
  // Must come before the values: an entry erased here lets this same frame publish the topic
  // again.
  forgetDropped();
  // A frame whose every data set failed its check says nothing of the values.
  if (!frame.empty()) {
    // Heard must run for each frame with data, not just after a silence, as it also moves the
    // deadline on. An empty frame skips it, so the 30 seconds keep running.
    if (const auto silence = silence_.Heard(now)) {
      setAvailability(context, kOnline);
      logger_.Info("data from the meter again", {Attr::Int("seconds", wholeSeconds(*silence))});
    }
  }
  // Comes ahead of the values so that a sensor first seen in this frame already has a route, and
  // its discovery document is queued before its first value.
  if (meterDocument_) announce(context, frame, now);
  for (const auto& [label, value] : frame) {
    for (const Route* route : routesOf(label))
      forwardValue(context, label, value, *route, now);
  }
  if (!meterDocument_) return;
  // A sensor the meter sends only now and then (ADPS): a frame without it
  // says it is over.
  for (const linky::Value* sensor : meterDocument_->Announced()) {
    if (sensor->Default.empty()) continue;
    std::string label(sensor->Name);
    if (frame.contains(label)) continue;
    for (const Route* route : routesOf(label)) {
      // Routes of one label may belong to other sensors, so the entry is matched before its
      // Default is sent. The Default goes straight to publish, past the rules; as publish skips an
      // unchanged text, a long run of frames without the label sends it once, unless it fails or
      // is dropped.
      if (route->value == sensor) publish(context, label, std::string(sensor->Default), *route);
    }
  }
}

void Forwarder::Disconnect(const std::stop_token& context) {
  const auto error = publisher_->Disconnect(context);
  // Only the cancellation error itself is expected; one that merely wraps it is not.
  if (!error || error->SameAs(platform::kContextCanceled)) return;
  logger_.Error("mqtt disconnect error", {Attr::Err(*error)});
}

}  // namespace wattlark::application
