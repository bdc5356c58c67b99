#include "mqtt/mqtt.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>

#include "mqtt/client/client_identifier.hpp"
#include "mqtt/client/packet/encoded_publish.hpp"
#include "mqtt/client/packet/topic_name.hpp"
#include "mqtt/client/transport/port.hpp"
#include "platform/context.hpp"
#include "platform/quote.hpp"

namespace wattlark::mqtt {
namespace {

using platform::Attr;

Result<client::EncodedPublish> encode(std::string_view topic, std::string_view payload) {
  return client::EncodedPublish::Make(topic, payload, client::QoS::kExactlyOnce, true);
}

}  // namespace

std::optional<Error> CheckBrokerUrl(const platform::Url& brokerUrl) {
  auto port = client::transport::UrlPort(brokerUrl);
  if (!port) {
    return Error::Wrap("url " + platform::Quote(brokerUrl.Redacted()) + ": ", port.error());
  }
  return std::nullopt;
}

Result<std::unique_ptr<MQTT>> New(const std::stop_token& /*context*/,
                                  const platform::Url& brokerUrl, std::optional<Options> options,
                                  platform::Logger logger, platform::FatalReport& fatal,
                                  client::ClientSettings settings) {
  if (options && !options->deviceId.empty()) {
    settings.clientId = client::ClientIdentifierFor(options->deviceId);
  }
  if (options && options->will) {
    settings.will = client::Will{.qos = client::QoS::kAtLeastOnce,
                                 .retain = true,
                                 .topic = options->will->Topic,
                                 .payload = options->will->Payload};
  }
  const std::string clientId = settings.clientId;
  std::unique_ptr<MQTT> mqtt(new MQTT(std::move(options), std::move(logger)));
  MQTT* self = mqtt.get();
  auto thread = client::ClientThread::New();
  if (!thread) return Fail(thread.error());
  self->thread_ = std::move(*thread);
  auto manager = client::ConnectionManager::New(
      self->thread_->Executor(), {brokerUrl}, std::move(settings),
      {
          .connected = [self] { self->connected(); },
          .connectFailed =
              [self](const Error& error) {
                self->logger_.Error("connection error", {Attr::Err(error)});
              },
          .connectionLost =
              [self](const Error& error) {
                self->logger_.Debug("connection lost", {Attr::Err(error)});
              },
          .takenOver =
              [self, clientId](const Error& error) {
                self->logger_.Warn(
                    "another client uses this device id",
                    {Attr::Text("deviceid", self->options_ ? self->options_->deviceId : ""),
                     Attr::Text("clientid", clientId), Attr::Err(error),
                     Attr::Text("fix",
                                "set device-id, or give a cloned card a machine id of "
                                "its own (see Troubleshooting)")});
              },
          .churning =
              [self](std::size_t count, const Error& error) {
                self->logger_.Warn("connections keep being lost",
                                   {Attr::Int("count", static_cast<std::int64_t>(count)),
                                    Attr::Text("within", "5m"), Attr::Err("last", error)});
              },
          .willRefused =
              [self](const Error& error) {
                self->logger_.Warn("broker refuses the will, connecting without it",
                                   {Attr::Err(error)});
              },
          .limited = [self](const client::BrokerCaps& caps) { self->limited(caps); },
          .dropped = [self](const client::Dropped& dropped) { self->dropped(dropped); },
          .collapsed =
              [self](const client::Collapse& collapse) {
                self->logger_.Warn(
                    "mqtt queue collapsed",
                    {Attr::Int("superseded", static_cast<std::int64_t>(collapse.dropped)),
                     Attr::Int("kept", static_cast<std::int64_t>(collapse.kept)),
                     Attr::Text("reason", collapse.reason)});
              },
          .notDelivered =
              [self](std::size_t count) {
                self->logger_.Warn("mqtt messages not delivered",
                                   {Attr::Int("count", static_cast<std::int64_t>(count))});
              },
          // Its last word: the thread can end.
          .stopped = [self] { self->thread_->Halt(); },
          .failed =
              [self, &fatal](std::string_view what, const std::exception_ptr& failure) {
                fatal.Report(what, failure);
                self->thread_->Halt();
              },
      });
  if (!manager) return Fail(manager.error());
  self->manager_ = std::move(*manager);
  self->manager_->Start();
  if (auto error = self->thread_->Start(fatal)) return Fail(*error);
  return mqtt;
}

MQTT::MQTT(std::optional<Options> options, platform::Logger logger)
    : options_(std::move(options)), logger_(std::move(logger)) {}

MQTT::~MQTT() {
  // At once, without a goodbye: Disconnect is the orderly end.
  if (thread_) {
    thread_->Halt();
    thread_->Join();
  }
  manager_.reset();
}

std::optional<Error> MQTT::Publish(const std::stop_token& /*context*/, std::string_view topic,
                                   std::string_view payload) {
  auto message = encode(topic, payload);
  if (!message) return message.error();
  manager_->Enqueue(std::move(*message));
  return std::nullopt;
}

void MQTT::Post(std::function<void()> task) {
  boost::asio::post(thread_->Executor(), std::move(task));
}

// Runs on the client's thread after every successful connection, before
// anything is sent on it: the messages go out behind those already waiting.
void MQTT::connected() {
  logger_.Debug("connection established");
  std::vector<RetainedMessage> onConnect;
  {
    const std::lock_guard lock(optionsMutex_);
    if (options_) onConnect = options_->OnConnect;
  }
  for (const auto& message : onConnect) {
    auto encoded = encode(message.Topic, message.Payload);
    if (!encoded) {
      logger_.Error("OnConnect error",
                    {Attr::Text("topic", message.Topic), Attr::Err(encoded.error())});
      continue;
    }
    // A copy that an earlier connection left unsent goes out first anyway.
    manager_->EnqueueUnlessWaiting(std::move(*encoded));
  }
}

void MQTT::limited(const client::BrokerCaps& caps) {
  if (caps.maximumQos < client::QoS::kExactlyOnce && caps.maximumQos != reportedQos_) {
    logger_.Info("publishing at the broker's maximum QoS",
                 {Attr::Int("qos", static_cast<std::int64_t>(caps.maximumQos))});
  }
  reportedQos_ = caps.maximumQos;
  if (!caps.retainAvailable && !retainReported_) {
    retainReported_ = true;
    logger_.Warn("broker keeps no retained messages, publishing without retain");
  }
}

void MQTT::dropped(const client::Dropped& dropped) {
  {
    // Recorded before the line is written: whoever reads the line finds it.
    const std::lock_guard lock(droppedMutex_);
    droppedTopics_.insert(dropped.topic);
  }
  logger_.Error("mqtt message dropped",
                {Attr::Text("topic", dropped.topic), Attr::Text("reason", dropped.reason)});
}

std::set<std::string> MQTT::TakeDroppedTopics() {
  const std::lock_guard lock(droppedMutex_);
  return std::exchange(droppedTopics_, {});
}

std::optional<Error> MQTT::SetConnectionMessage(const std::stop_token& /*context*/,
                                                std::string_view topic, std::string_view payload) {
  auto message = encode(topic, payload);
  if (!message) return message.error();
  {
    const std::lock_guard lock(optionsMutex_);
    auto* options = options_ ? &*options_ : nullptr;
    auto found = options ? std::ranges::find(options->OnConnect, topic, &RetainedMessage::Topic)
                         : std::vector<RetainedMessage>::iterator{};
    if (options == nullptr || found == options->OnConnect.end()) {
      return Error("no connection message on topic " + platform::Quote(topic));
    }
    found->Payload = payload;
  }
  manager_->EnqueueChanged(std::move(*message));
  return std::nullopt;
}

std::optional<Error> MQTT::Disconnect(const std::stop_token& context) {
  // Encoded here, queued by the manager when it knows the connection: behind
  // everything waiting, and behind the OnConnect messages of a connection
  // that comes up only now.
  std::vector<client::EncodedPublish> farewell;
  if (options_) {
    for (const auto& message : options_->OnDisconnect) {
      auto encoded = encode(message.Topic, message.Payload);
      if (!encoded) {
        logger_.Error("OnDisconnect error",
                      {Attr::Text("topic", message.Topic), Attr::Err(encoded.error())});
        continue;
      }
      farewell.push_back(std::move(*encoded));
    }
  }
  manager_->Stop(std::move(farewell));
  thread_->Join();
  return platform::ContextError(context);
}

std::optional<Error> CheckTopic(std::string_view topic) {
  return client::ValidateTopicName(topic);
}

}  // namespace wattlark::mqtt
