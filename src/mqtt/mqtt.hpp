#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/client/client_settings.hpp"
#include "mqtt/client/client_thread.hpp"
#include "mqtt/client/connection_manager.hpp"
#include "platform/error.hpp"
#include "platform/fatal_report.hpp"
#include "platform/logger.hpp"
#include "platform/url.hpp"

namespace wattlark::mqtt {

// One message to publish retained, at QoS 2 (or what the broker allows).
struct RetainedMessage {
  std::string Topic;
  std::string Payload;  // bytes
};

// What to publish around a connection, in list order, and who we are.
struct Options {
  std::vector<RetainedMessage> OnConnect;     // on every connection, reconnections included
  std::vector<RetainedMessage> OnDisconnect;  // by Disconnect
  // Left with the broker in every CONNECT, at QoS 1 (which more brokers
  // take than 2, and a retained state is the same however often it lands),
  // or 0 for a broker capped at 0, and not retained for one without
  // retained messages:
  // the broker publishes it retained when a connection ends without our
  // DISCONNECT, or when another connection with our client identifier takes
  // over.
  std::optional<RetainedMessage> will{};
  // The client identifier is derived from it (client::ClientIdentifierFor);
  // empty: the broker assigns one to every connection.
  std::string deviceId{};
};

// The program's only link to the broker: a self-reconnecting MQTT v5 client
// whose every message is retained at QoS 2, with messages of its own on each
// connection and on Disconnect.
//
// Log lines, all through the logger given to New: DEBUG "connection
// established"; ERROR "connection error" (error); ERROR "OnConnect error" and
// "OnDisconnect error" (topic, error); ERROR "mqtt message dropped" (topic,
// reason) for a message the broker's limits forbid or that it refused
// (in an acknowledgement, or by ending connection after connection on it);
// WARN "mqtt queue collapsed" (superseded, kept, reason) when superseded
// values left the queue: past 100,000 queued messages (once an outage), or at
// a stop the broker could not keep up with; WARN "mqtt messages not
// delivered" (count) once at the end of Disconnect when messages were left
// undelivered (no connection, or a drain that ran out of time); DEBUG
// "connection lost" (error); WARN "another client uses this device id"
// (deviceid, clientid, error, fix) once for a run of takeovers of our
// session by another connection with our client identifier, during which
// the cycle backs off from 10 s to 5 min; WARN "connections keep being lost"
// (count, within, last) once for a burst of more than 3 lost connections in
// 5 minutes;
// WARN "broker refuses the will, connecting without it" (error), once;
// INFO "publishing at the broker's maximum QoS" (qos) when a broker's CONNACK
// caps the QoS below 2, once for each cap; WARN "broker keeps no retained
// messages, publishing without retain", once.
class MQTT {
 public:
  ~MQTT();
  MQTT(const MQTT&) = delete;
  MQTT& operator=(const MQTT&) = delete;

  // Queues a retained QoS 2 message, a copy of the bytes given; any thread,
  // also while no connection is up. The latest message of each topic goes
  // again on every later connection, right after the OnConnect messages,
  // for a broker that lost what it retained (unless a newer one of the topic
  // waits, or the broker refused it). Never waits for the network and ignores
  // the context. Fails only for a topic that cannot name a PUBLISH (empty,
  // holding "+", "#", U+0000 or another control character, not UTF-8, more
  // than 200 "/") or a message too large for MQTT.
  std::optional<Error> Publish(const std::stop_token& context, std::string_view topic,
                               std::string_view payload);

  // Makes `payload` the payload of the OnConnect message on `topic` for
  // every connection from now on, and queues it now (as it is: it goes
  // after whatever waits, so the latest payload lands last). Any thread.
  // Fails for a topic that is not an OnConnect message's, or a message that
  // Publish would refuse.
  std::optional<Error> SetConnectionMessage(const std::stop_token& context, std::string_view topic,
                                            std::string_view payload);

  // Publishes the OnDisconnect messages and ends the connection for good.
  // Connected: delivers everything queued and then those messages, waits for
  // the broker's acknowledgements (at most 5 s), then sends DISCONNECT (reason
  // 0). A connection attempt under way is waited for (at most its connect
  // timeout) and, if it succeeds, served the same way. Otherwise it returns at
  // once and what was queued is lost. What is lost either way is counted in
  // "mqtt messages not delivered". A cancelled context does not shorten any
  // of this. Returns the context's error when it is cancelled, nothing
  // otherwise. Call it once; publish nothing afterwards.
  std::optional<Error> Disconnect(const std::stop_token& context);

  // Runs `task` on the client's thread when its event loop comes to it; any
  // thread. A task that never runs tells of a client thread that is stuck.
  // After Disconnect, nothing runs.
  void Post(std::function<void()> task);

  // The topics of the messages dropped ("mqtt message dropped") since the
  // last call, each once; any thread. The caller can offer their values
  // again rather than take them for published.
  std::set<std::string> TakeDroppedTopics();

 private:
  friend Result<std::unique_ptr<MQTT>> New(const std::stop_token&, const platform::Url&,
                                           std::optional<Options>, platform::Logger,
                                           platform::FatalReport&, client::ClientSettings);
  MQTT(std::optional<Options> options, platform::Logger logger);

  void connected();
  void limited(const client::BrokerCaps& caps);
  void dropped(const client::Dropped& dropped);

  // OnConnect's payloads change under this, from any thread; the rest of the
  // options is only read.
  std::mutex optionsMutex_;
  std::optional<Options> options_;
  platform::Logger logger_;
  // On the client's thread only: what the log said of the broker's limits.
  client::QoS reportedQos_ = client::QoS::kExactlyOnce;
  bool retainReported_ = false;
  // Written on the client's thread, taken on the caller's: one entry per
  // topic, so it stays small however long nobody takes it.
  std::mutex droppedMutex_;
  std::set<std::string> droppedTopics_;
  // The manager runs on the thread's io_context: it goes first, once the
  // thread has ended (see ~MQTT), and the io_context after it.
  std::unique_ptr<client::ClientThread> thread_;
  std::unique_ptr<client::ConnectionManager> manager_;
};

// Refuses a broker URL that every connection attempt would refuse the same
// way: one whose port is not 1 to 65535. The error reads
// `url "mqtt://u:xxxxx@host:0": invalid port "0"`, the password masked.
std::optional<Error> CheckBrokerUrl(const platform::Url& brokerUrl);

// Starts the publisher for `brokerUrl` and returns at once: the first
// connection attempt begins in the background straight away. The proxies
// come from the environment unless `settings` names them; `settings` is for
// tests, the program keeps the defaults. Fails if the client refuses to
// start: an empty server list, which cannot happen here, or a process out of
// descriptors, memory or threads for it. Should the client's thread or its
// connection cycle fail later (an exception), it stops for good and says so
// to `fatal`, which must outlive the publisher; Disconnect then only counts
// what was not delivered.
Result<std::unique_ptr<MQTT>> New(const std::stop_token& context, const platform::Url& brokerUrl,
                                  std::optional<Options> options, platform::Logger logger,
                                  platform::FatalReport& fatal,
                                  client::ClientSettings settings = {});

// Whether `topic` can be the topic of a message this publisher sends: the
// check Publish makes before it queues a message, for a caller that wants to
// know at start-up. The error reads `invalid topic name "a/+": holds the
// wildcard "+"`.
std::optional<Error> CheckTopic(std::string_view topic);

}  // namespace wattlark::mqtt
