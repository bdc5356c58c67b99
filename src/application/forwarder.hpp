#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "application/meter_document.hpp"
#include "application/meter_silence.hpp"
#include "application/startup_failure.hpp"
#include "homeassistant/homeassistant.hpp"
#include "linky/catalogue.hpp"
#include "linky/value.hpp"
#include "linky/value_rules.hpp"
#include "mqtt/mqtt.hpp"
#include "platform/error.hpp"
#include "platform/logger.hpp"
#include "platform/url.hpp"

namespace wattlark::application {

// What the forwarder needs of the MQTT publisher.
class UpdatePublisher {
 public:
  virtual ~UpdatePublisher() = default;

  // Queues a retained QoS 2 message. The payload is copied before the call
  // returns, so the caller may reuse its bytes.
  virtual std::optional<Error> Publish(const std::stop_token& context, std::string_view topic,
                                       std::string_view payload) = 0;

  // Makes `payload` ("online", "offline") the availability that every
  // connection from now on announces, and queues it now.
  virtual std::optional<Error> SetAvailability(const std::stop_token& context,
                                               std::string_view payload) = 0;

  // Publishes the disconnect messages and ends the connection for good.
  virtual std::optional<Error> Disconnect(const std::stop_token& context) = 0;

  // The topics of queued messages that were dropped since the last call
  // rather than delivered, each once. Any thread: drops happen on the
  // publisher's own.
  virtual std::set<std::string> TakeDroppedTopics() = 0;

  // Runs `task` on the publisher's own thread when it comes to it: a task
  // that never runs tells of a publisher that is stuck.
  virtual void Post(std::function<void()> task) = 0;
};

// Label ("PAPP") to state topic.
using TopicMap = std::map<std::string, std::string>;

// Everything built once at start-up, before the publisher exists, and only
// read afterwards.
struct Prepared {
  std::string version;
  std::string deviceId;
  std::string discoveryTopic;
  homeassistant::Discovery discovery;
  std::string discoveryText;  // discovery as JSON, sent unchanged on every connection
  TopicMap topics;            // keyed by the Name of each sensor's catalogue entry

  // Sent on every connection: the discovery document, then "online".
  std::vector<mqtt::RetainedMessage> OnConnect() const;
  // Sent by the publisher's Disconnect: "offline".
  std::vector<mqtt::RetainedMessage> OnDisconnect() const;
  // Left with the broker for an end without Disconnect (a crash, a kill, a
  // cut path): "offline" too.
  mqtt::RetainedMessage Will() const;
};

// Builds the discovery topic, document and text and the topic map for this
// device. Fails when the device id makes one of the topics the service
// publishes to (the two discovery documents', availability, the state topics
// of every catalogue entry) one that a broker refuses, as
// mqtt::CheckTopic tells: the cause names the device id and
// the reason, `device id "m+1" cannot form an MQTT topic: invalid topic name
// "homeassistant/device/m+1/config": holds the wildcard "+"`. Otherwise every
// publish would fail for as long as the service runs. The failure's message is
// "discovery payload error", its status 255.
std::expected<Prepared, StartupFailure> Prepare(std::string_view version, std::string_view deviceId,
                                                linky::Values values = linky::kCatalogue);

// Writes WARN "Home Assistant will ignore the discovery document" through
// `logger`, with the device id, the first character Home Assistant does not
// accept in it and the characters it does, when the device id is one that
// Home Assistant ignores (homeassistant::CharacterHomeAssistantIgnores).
// Nothing else changes: the state topics still serve other subscribers.
void WarnIfHomeAssistantIgnores(const platform::Logger& logger, std::string_view deviceId);

// Publishes every changed catalogue value of each frame, and keeps the
// availability true to the meter: "offline" while it is silent (see
// MeterSilence), "online" again with its next frame. Made once the publisher
// has started; lives, with the publisher, until the process ends. Runs on the
// main thread only: its maps have no lock.
class Forwarder {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // `logger` is the installed logger (not the "mqtt" group). The caller makes
  // the publisher from the prepared OnConnect/OnDisconnect lists and the
  // logger's "mqtt" group, and schedules Disconnect as an exit action.
  // `started`: when the meter's silence starts to count. Without a
  // `meterDocument`, only the labels of `topics` are published.
  Forwarder(TopicMap topics, platform::Logger logger, std::unique_ptr<UpdatePublisher> publisher,
            TimePoint started, std::optional<MeterDocument> meterDocument = std::nullopt);

  // A frame with at least one checked data set ends a silence of the meter:
  // "online" first, INFO "data from the meter again" (seconds). Then learns
  // from `frame` which sensors the meter has and, when they changed,
  // publishes the second discovery document (INFO "meter sensors announced"
  // with their ids; "meter sensors withdrawn" when a change of contract left
  // none, and the document is deleted). WARN "unknown tariff option" (value),
  // once a minute, for an option that names no contract. Then publishes, for
  // each label of `frame` that has a state topic (the service's own three, in
  // either mode, and the announced sensors), the text its catalogue entry
  // reads out of the value (linky::PublishedText: most often the value
  // itself) when it differs, byte for byte, from the last one queued on that
  // topic; and, for an announced sensor that the frame lacks and
  // that has a Default (ADPS), that Default. A failed publish is logged and
  // leaves the label to be tried again with the next frame, and so does a
  // message the publisher dropped after queueing it. An empty value is never
  // published, since the broker would take the empty retained message for a
  // deletion: it is logged at WARN and the last value stays. A value the
  // linky::ValueRules hold back at `now` is not published either: WARN "value
  // held back" (name, value, reason), at most once a minute for each label.
  void Forward(const std::stop_token& context, const platform::StringMap& frame, TimePoint now);

  // No frame came by NextTick(): when the meter has just fallen silent,
  // "offline" and WARN "no data from the meter" (seconds since its last
  // frame). The process goes on: a frame may come at any time.
  void Tick(const std::stop_token& context, TimePoint now);
  // When Tick must run if no frame comes first: TimePoint::max() while the
  // meter is silent.
  TimePoint NextTick() const { return silence_.Deadline(); }

  // Runs `task` on the publisher's thread (UpdatePublisher::Post), for a
  // watchdog that wants to know whether that thread still turns.
  void PostToPublisher(std::function<void()> task) { publisher_->Post(std::move(task)); }

  // The exit action: disconnects the publisher. The cancellation error itself
  // is the normal outcome after a signal and is not logged.
  void Disconnect(const std::stop_token& context);

 private:
  // Forgets the last-published value of each label whose message the
  // publisher dropped, so that the next frame offers it again; and the
  // second document, when the publisher dropped it.
  void forgetDropped();
  // Learns the meter's sensors from `frame`, and publishes their document
  // when it is not at the broker yet.
  void announce(const std::stop_token& context, const platform::StringMap& frame, TimePoint now);
  // The routes of a label: none for one that is not published.
  std::vector<const Route*> routesOf(std::string_view label) const;
  // Publishes one value, as the meter sent it, unless it is empty or held
  // back, as its catalogue entry reads it (linky::PublishedText).
  void forwardValue(const std::stop_token& context, const std::string& label,
                    const std::string& value, const Route& route, TimePoint now);
  // Publishes `text` on the route's topic unless it is what was last queued there.
  void publish(const std::stop_token& context, const std::string& label, const std::string& text,
               const Route& route);
  void setAvailability(const std::stop_token& context, std::string_view payload);

  Routes routes_;  // the service's own three
  platform::Logger logger_;
  std::unique_ptr<UpdatePublisher> publisher_;
  std::optional<MeterDocument> meterDocument_;
  linky::ValueRules rules_;
  // State topic to the text last queued successfully: two labels (BASE and
  // EAST) may feed one topic.
  platform::StringMap lastPublished_;
  MeterSilence silence_;
};

// Starts the publisher that Start puts under the forwarder. The program's is
// StartMqttPublisher; tests give their own, since mqtt::New does not fail for
// any URL the entry point lets through.
using PublisherStarter = std::function<Result<std::unique_ptr<UpdatePublisher>>(
    const std::stop_token& context, const platform::Url& brokerUrl, mqtt::Options options,
    platform::Logger logger, platform::FatalReport& fatal)>;

// mqtt::New, seen as an UpdatePublisher.
Result<std::unique_ptr<UpdatePublisher>> StartMqttPublisher(const std::stop_token& context,
                                                            const platform::Url& brokerUrl,
                                                            mqtt::Options options,
                                                            platform::Logger logger,
                                                            platform::FatalReport& fatal);

// The start step: starts the publisher for `brokerUrl` with the group logger
// "mqtt" of `logger` and the prepared connection messages, and returns the
// forwarder over it. The failure's message is "mqtt client error", its status
// 255. The caller schedules Disconnect as an exit action. The publisher's
// failures once started go to `fatal`.
std::expected<std::unique_ptr<Forwarder>, StartupFailure> Start(
    const std::stop_token& context, const platform::Url& brokerUrl, const platform::Logger& logger,
    const Prepared& prepared, platform::FatalReport& fatal,
    const PublisherStarter& startPublisher = StartMqttPublisher);

}  // namespace wattlark::application
