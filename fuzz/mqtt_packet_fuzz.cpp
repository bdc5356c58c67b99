// The bytes a broker sends, cut into packets, decoded and taken in by a
// session, as the client's reader does on every connection.
//
// - FrameSplitter cuts the stream the same way whatever the chunks it comes
//   in, and its frames put back together are exactly the bytes it consumed.
// - Decode of a frame agrees with DecodePacket of its bytes, and a decoded
//   packet that encodes again decodes to the same packet.
// - The session answers only with packets that decode, never delivers a
//   message twice or loses one it admitted, and stays quiet once closed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mqtt/client/packet/decode.hpp"
#include "mqtt/client/packet/encode.hpp"
#include "mqtt/client/packet/frame.hpp"
#include "mqtt/client/packet/varint.hpp"
#include "mqtt/client/session/session.hpp"
#include "support/bytes.hpp"
#include "support/check.hpp"

namespace wattlark::fuzz {
namespace {

using namespace wattlark::mqtt::client;
using namespace std::chrono_literals;

constexpr std::string_view kTopics[] = {"tavrin/wattlark/abc/base", "tavrin/wattlark/abc/ap",
                                        "tavrin/wattlark/abc/available"};

std::string bytesOf(const Frame& frame) {
  std::string bytes(1, static_cast<char>(frame.header));
  AppendVarInt(bytes, static_cast<std::uint32_t>(frame.body.size()));
  bytes.append(frame.body);
  return bytes;
}

bool samePacketError(const PacketError& a, const PacketError& b) {
  return a.reason == b.reason && a.error.Text() == b.error.Text();
}

// Every frame the splitter yields, in order, and the error that ends the stream if any.
struct Split {
  std::vector<std::string> frames;  // whole packets, fixed header included
  std::optional<PacketError> error;
};

Split split(const std::vector<std::string_view>& chunks) {
  FrameSplitter splitter;
  Split result;
  for (const std::string_view chunk : chunks) {
    splitter.Append(chunk);
    for (;;) {
      auto next = splitter.Next();
      if (!next) {
        result.error = next.error();
        auto again = splitter.Next();
        Check(!again && samePacketError(again.error(), next.error()), "a failed splitter stays so");
        return result;
      }
      if (!*next) break;
      result.frames.push_back(bytesOf(**next));
    }
  }
  return result;
}

void checkRoundTrip(const Packet& packet) {
  std::visit(
      [&](const auto& typed) {
        if constexpr (requires { Encode(typed); }) {
          std::optional<std::string> encoded;
          if constexpr (requires { Encode(typed).has_value(); }) {
            auto result = Encode(typed);
            if (result) encoded = std::move(*result);
          } else {
            encoded = Encode(typed);
          }
          if (!encoded) return;  // the encoder may be stricter than the decoder
          auto again = DecodePacket(*encoded);
          Check(again.has_value(), "what we encode, we decode");
          Check(*again == packet, "decode(encode(packet)) is the packet");
        }
      },
      packet);
}

// What the client writes in answer must be a packet we could send.
void checkSent(std::string_view bytes) {
  if (bytes.empty()) return;
  auto packet = DecodePacket(bytes);
  Check(packet.has_value(), "the session writes whole, valid packets");
  const PacketType type = TypeOf(*packet);
  Check(type == PacketType::kPuback || type == PacketType::kPubrec || type == PacketType::kPubrel ||
            type == PacketType::kPubcomp || type == PacketType::kPingreq ||
            type == PacketType::kDisconnect,
        "the session writes only acknowledgements, PINGREQ and DISCONNECT");
}

bool ourTopic(std::string_view topic) {
  for (const std::string_view ours : kTopics) {
    if (topic == ours) return true;
  }
  return false;
}

class SessionDriver {
 public:
  SessionDriver() {
    // Both QoS 1 and QoS 2, so that every acknowledgement has an exchange to meet.
    const QoS levels[] = {QoS::kExactlyOnce, QoS::kAtLeastOnce, QoS::kExactlyOnce,
                          QoS::kAtMostOnce,  QoS::kExactlyOnce, QoS::kAtLeastOnce};
    std::size_t i = 0;
    for (const QoS qos : levels) {
      auto message = EncodedPublish::Make(kTopics[i++ % std::size(kTopics)], "42", qos, true);
      Check(message.has_value(), "test messages encode");
      queue_.push_back(std::move(*message));
    }
  }

  void Receive(std::string_view bytes) {
    auto frame = ParseFrame(bytes);
    Check(frame.has_value(), "a split frame parses alone");
    now_ += std::chrono::seconds(frame->body.size() % 50);
    if (now_ >= session_.Deadline()) react(session_.Tick(now_));
    const bool wasClosed = session_.Closed();
    const Reaction reaction = session_.Receive(*frame, now_);
    if (wasClosed) {
      Check(reaction.send.empty() && !reaction.close && !reaction.established,
            "a closed session ignores packets");
    }
    react(reaction);
    admit();
  }

  void Reject(const PacketError& error) {
    const bool wasClosed = session_.Closed();
    const Reaction reaction = session_.Reject(error);
    if (!wasClosed) {
      auto packet = DecodePacket(reaction.send);
      Check(packet && std::holds_alternative<Disconnect>(*packet) &&
                std::get<Disconnect>(*packet).reason == error.reason,
            "a broken stream is answered by DISCONNECT with its reason");
      Check(reaction.close.has_value(), "a broken stream closes the connection");
    }
    react(reaction);
  }

  void Finish() {
    const std::size_t inFlight = session_.InFlight();
    const Leftovers leftovers = session_.TakeUnfinished();
    const std::vector<EncodedPublish>& unfinished = leftovers.resend;
    Check(unfinished.size() <= inFlight, "only open exchanges come back");
    Check(unfinished.size() + delivered_ <= admitted_, "no message is counted twice");
    for (const EncodedPublish& message : unfinished) {
      Check(ourTopic(message.Topic()) && message.Qos() != QoS::kAtMostOnce,
            "what comes back is a QoS 1 or 2 message of ours");
    }
  }

 private:
  void react(const Reaction& reaction) {
    checkSent(reaction.send);
    if (reaction.close) Check(session_.Closed(), "a closing reaction closes the session");
    if (reaction.established) Check(session_.Connected(), "established means connected");
    if (reaction.dropped) {
      Check(ourTopic(reaction.dropped->topic), "a dropped message is one of ours");
      ++delivered_;  // it left the session, refused
    }
    if (session_.Connected()) {
      Check(session_.InFlight() <= session_.Limits().receiveMaximum,
            "never more exchanges open than Receive Maximum");
    }
  }

  void admit() {
    while (!queue_.empty() && session_.Connected()) {
      const Admission admission = session_.Admit(queue_.front(), now_);
      if (admission.verdict == Admission::Verdict::kWait) break;
      if (admission.verdict == Admission::Verdict::kWrite) {
        auto packet = DecodePacket(admission.bytes);
        Check(packet && std::holds_alternative<Publish>(*packet),
              "an admitted message is a PUBLISH");
        const Publish& publish = std::get<Publish>(*packet);
        Check((publish.qos == QoS::kAtMostOnce) == (publish.packetId == 0),
              "QoS 1 and 2 carry a packet identifier, QoS 0 none");
        if (publish.qos != QoS::kAtMostOnce) ++admitted_;
      }
      queue_.pop_front();
    }
  }

  TimePoint now_ = TimePoint() + 1h;
  Session session_{30s, now_};
  std::deque<EncodedPublish> queue_;
  std::size_t admitted_ = 0;
  std::size_t delivered_ = 0;
};

}  // namespace
}  // namespace wattlark::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wattlark::fuzz;
  using namespace wattlark::mqtt::client;
  const std::string_view input = AsText(data, size);

  const Split whole = split({input});
  const Split pieces = split(Chunks(input));
  Check(pieces.frames == whole.frames, "chunks do not change the packets");
  Check(pieces.error.has_value() == whole.error.has_value() &&
            (!whole.error || samePacketError(*pieces.error, *whole.error)),
        "chunks do not change the error");
  std::string consumed;
  for (const std::string& frame : whole.frames)
    consumed += frame;
  Check(input.starts_with(consumed), "frames are the stream's bytes, in order, none skipped");

  SessionDriver driver;
  for (const std::string& bytes : whole.frames) {
    auto frame = ParseFrame(bytes);
    Check(frame.has_value(), "a split frame parses alone");
    auto decoded = Decode(*frame);
    auto direct = DecodePacket(bytes);
    Check(decoded.has_value() == direct.has_value(), "Decode and DecodePacket agree");
    if (decoded) {
      Check(*decoded == *direct, "Decode and DecodePacket agree");
      checkRoundTrip(*decoded);
    } else {
      Check(samePacketError(decoded.error(), direct.error()), "Decode and DecodePacket agree");
    }
    driver.Receive(bytes);
  }
  if (whole.error) driver.Reject(*whole.error);
  driver.Finish();

  // The same bytes as one packet: ParseFrame must refuse what is not exactly one.
  auto one = DecodePacket(input);
  if (one) Check(whole.frames.size() == 1 && whole.frames[0] == input, "one packet is one frame");
  return 0;
}
