/*
 * Reads and writes MQTT 5 property lists from one table, kRows, which gives each property its
 * identifier, wire type, value rule, permitted places and the Properties member that holds it.
 * Reading looks up the row for each identifier that arrives and stores the value through the row's
 * member pointer. Writing walks the rows in order and emits the members that are set. Both
 * directions apply the same place and value checks, so a change to a row affects the decoder and
 * the encoder together.
 */
#include "mqtt/client/packet/properties.hpp"

#include <array>
#include <variant>

#include "mqtt/client/packet/overloaded.hpp"
#include "mqtt/client/packet/property_codec.hpp"

namespace wattlark::mqtt::client {
namespace {

// The codec looks at this only for string members, to tell text from binary data. For the other
// members the C++ type of the field already decides the encoding, so a row's type and field must
// agree.
enum class Type : std::uint8_t { kByte, kTwoByte, kFourByte, kVarInt, kUtf8, kBinary, kUtf8Pair };

// Value rules whose breach the standard calls a protocol error.
enum class Rule : std::uint8_t { kAny, kZeroOrOne, kNonZero };

using Field = std::variant<
    std::optional<std::uint8_t> Properties::*, std::optional<std::uint16_t> Properties::*,
    std::optional<std::uint32_t> Properties::*, std::optional<std::string> Properties::*,
    std::vector<std::uint32_t> Properties::*, std::vector<UserProperty> Properties::*>;

// Places as bits: one per packet type, bit 0 for will properties.
constexpr std::uint16_t bitOf(PacketType type) {
  // MQTT packet types run from 1 to 15, so each has a bit of its own in 16 and bit 0 is left over
  // for the will. PUBLISH, type 3, is 1 << 3 = 8.
  return std::uint16_t(1u << int(type));
}
constexpr std::uint16_t kWill = 1;
constexpr std::uint16_t kMessage = kWill | bitOf(PacketType::kPublish);
constexpr std::uint16_t kAcks = bitOf(PacketType::kPuback) | bitOf(PacketType::kPubrec) |
                                bitOf(PacketType::kPubrel) | bitOf(PacketType::kPubcomp) |
                                bitOf(PacketType::kSuback) | bitOf(PacketType::kUnsuback);
constexpr std::uint16_t kConnect = bitOf(PacketType::kConnect);
constexpr std::uint16_t kConnack = bitOf(PacketType::kConnack);
constexpr std::uint16_t kDisconnect = bitOf(PacketType::kDisconnect);
constexpr std::uint16_t kAuth = bitOf(PacketType::kAuth);
constexpr std::uint16_t kEverywhere = 0xFFFE | kWill;

// The field's type also decides how duplicates are treated: an optional that is already set makes
// a second value an error, a vector just grows. Turning an optional member into a vector therefore
// changes what the decoder accepts.
struct Row {
  PropertyId id;
  std::string_view name;
  Type type;
  Rule rule;
  std::uint16_t places;
  // An optional member holds a property that may appear once; a vector one
  // that may repeat (User Property, and Subscription Identifier in PUBLISH).
  Field field;
};

using P = Properties;
using enum Type;
using enum Rule;
using Id = PropertyId;

// Every property of MQTT 5, in identifier order (the order we write them in).
constexpr std::array<Row, 27> kRows{{
    {Id::kPayloadFormatIndicator, "Payload Format Indicator", kByte, kZeroOrOne, kMessage,
     &P::payloadFormatIndicator},
    {Id::kMessageExpiryInterval, "Message Expiry Interval", kFourByte, kAny, kMessage,
     &P::messageExpiryInterval},
    {Id::kContentType, "Content Type", kUtf8, kAny, kMessage, &P::contentType},
    {Id::kResponseTopic, "Response Topic", kUtf8, kAny, kMessage, &P::responseTopic},
    {Id::kCorrelationData, "Correlation Data", kBinary, kAny, kMessage, &P::correlationData},
    {Id::kSubscriptionIdentifier, "Subscription Identifier", kVarInt, kNonZero,
     bitOf(PacketType::kPublish) | bitOf(PacketType::kSubscribe), &P::subscriptionIdentifiers},
    {Id::kSessionExpiryInterval, "Session Expiry Interval", kFourByte, kAny,
     kConnect | kConnack | kDisconnect, &P::sessionExpiryInterval},
    {Id::kAssignedClientIdentifier, "Assigned Client Identifier", kUtf8, kAny, kConnack,
     &P::assignedClientIdentifier},
    {Id::kServerKeepAlive, "Server Keep Alive", kTwoByte, kAny, kConnack, &P::serverKeepAlive},
    {Id::kAuthenticationMethod, "Authentication Method", kUtf8, kAny, kConnect | kConnack | kAuth,
     &P::authenticationMethod},
    {Id::kAuthenticationData, "Authentication Data", kBinary, kAny, kConnect | kConnack | kAuth,
     &P::authenticationData},
    {Id::kRequestProblemInformation, "Request Problem Information", kByte, kZeroOrOne, kConnect,
     &P::requestProblemInformation},
    {Id::kWillDelayInterval, "Will Delay Interval", kFourByte, kAny, kWill, &P::willDelayInterval},
    {Id::kRequestResponseInformation, "Request Response Information", kByte, kZeroOrOne, kConnect,
     &P::requestResponseInformation},
    {Id::kResponseInformation, "Response Information", kUtf8, kAny, kConnack,
     &P::responseInformation},
    {Id::kServerReference, "Server Reference", kUtf8, kAny, kConnack | kDisconnect,
     &P::serverReference},
    {Id::kReasonString, "Reason String", kUtf8, kAny, kConnack | kAcks | kDisconnect | kAuth,
     &P::reasonString},
    {Id::kReceiveMaximum, "Receive Maximum", kTwoByte, kNonZero, kConnect | kConnack,
     &P::receiveMaximum},
    {Id::kTopicAliasMaximum, "Topic Alias Maximum", kTwoByte, kAny, kConnect | kConnack,
     &P::topicAliasMaximum},
    {Id::kTopicAlias, "Topic Alias", kTwoByte, kNonZero, bitOf(PacketType::kPublish),
     &P::topicAlias},
    {Id::kMaximumQoS, "Maximum QoS", kByte, kZeroOrOne, kConnack, &P::maximumQos},
    {Id::kRetainAvailable, "Retain Available", kByte, kZeroOrOne, kConnack, &P::retainAvailable},
    {Id::kUserProperty, "User Property", kUtf8Pair, kAny, kEverywhere, &P::userProperties},
    {Id::kMaximumPacketSize, "Maximum Packet Size", kFourByte, kNonZero, kConnect | kConnack,
     &P::maximumPacketSize},
    {Id::kWildcardSubscriptionAvailable, "Wildcard Subscription Available", kByte, kZeroOrOne,
     kConnack, &P::wildcardSubscriptionAvailable},
    {Id::kSubscriptionIdentifierAvailable, "Subscription Identifier Available", kByte, kZeroOrOne,
     kConnack, &P::subscriptionIdentifierAvailable},
    {Id::kSharedSubscriptionAvailable, "Shared Subscription Available", kByte, kZeroOrOne, kConnack,
     &P::sharedSubscriptionAvailable},
}};

const Row* findRow(std::uint32_t id) {
  for (const auto& row : kRows) {
    // Compared as the full 32-bit number, because identifiers arrive as variable byte integers.
    // Narrowing to a byte would let 257 pass for identifier 1.
    if (static_cast<std::uint32_t>(row.id) == id) return &row;
  }
  return nullptr;
}

std::uint16_t placeBit(PropertyPlace place) {
  return place.will ? kWill : bitOf(place.packet);
}

std::string placeName(PropertyPlace place) {
  return place.will ? "will properties" : std::string(PacketTypeName(place.packet));
}

// Why `value` breaks the row's rule, or empty.
std::string ruleBreach(const Row& row, std::uint32_t value) {
  // The value is taken as 32 bits so that one function serves byte, two-byte, four-byte and
  // variable integers. An empty result means the value is allowed, and strings are not checked
  // here.
  if (row.rule == kZeroOrOne && value > 1) {
    return std::string(row.name) + " is " + std::to_string(value) + ", not 0 or 1";
  }
  if (row.rule == kNonZero && value == 0) return std::string(row.name) + " is 0";
  return {};
}

// Reads the value of one property whose identifier has already been consumed and whose place has
// been checked. std::visit picks the lambda by the type of the row's member pointer, and that
// lambda does the matching read. Failures are recorded on `list`, which the caller's loop tests
// before it goes on.
void readOne(Reader& list, const Row& row, Properties& out) {
  const std::string_view name = row.name;
  auto duplicate = [&] { list.ProtocolError(std::string(name) + " appears more than once"); };
  auto checked = [&]<class T>(std::optional<T>& slot, T value) {
    // The argument was read before this call, so a truncated value shows up here. Testing first
    // keeps the read error from being followed by a duplicate or rule error about a value that
    // never arrived.
    if (!list.Ok()) return;
    // Presence counts, not the value: a property sent as 0 still fills the slot, and a second one
    // is refused even if it is equal.
    if (slot) return duplicate();
    if (auto breach = ruleBreach(row, value); !breach.empty()) return list.ProtocolError(breach);
    slot = value;
  };
  std::visit(Overloaded{
                 [&](std::optional<std::uint8_t> P::*m) { checked(out.*m, list.Byte(name)); },
                 [&](std::optional<std::uint16_t> P::*m) { checked(out.*m, list.TwoByte(name)); },
                 [&](std::optional<std::uint32_t> P::*m) { checked(out.*m, list.FourByte(name)); },
                 [&](std::optional<std::string> P::*m) {
                   // Content Type and Correlation Data both live in a std::string, so only the
                   // row's type tells which of the two reads applies.
                   auto value = row.type == kUtf8 ? list.Utf8(name) : list.Binary(name);
                   if (!list.Ok()) return;
                   if (out.*m) return duplicate();
                   out.*m = std::move(value);
                 },
                 [&](std::vector<std::uint32_t> P::*m) {
                   const auto value = list.VarInt(name);
                   if (!list.Ok()) return;
                   // Subscription Identifier is the property stored this way, and its rule refuses
                   // 0. There is no duplicate check, since a PUBLISH may carry several; they are
                   // kept in the order of arrival.
                   if (auto breach = ruleBreach(row, value); !breach.empty()) {
                     return list.ProtocolError(breach);
                   }
                   (out.*m).push_back(value);
                 },
                 [&](std::vector<UserProperty> P::*m) {
                   // Name and value are read in separate statements because the order in which
                   // function arguments are evaluated is unspecified, and on the wire the name
                   // comes first.
                   auto key = list.Utf8("User Property name");
                   auto value = list.Utf8("User Property value");
                   if (list.Ok()) (out.*m).push_back({std::move(key), std::move(value)});
                 },
             },
             row.field);
}

// Calls each(row, value, write) for every property present, in identifier
// order: `value` is the number the row's rule applies to (1 for strings), and
// write(writer) writes the identifier and the value.
template <class Each>
void forEachPresent(const Properties& properties, Each&& each) {
  // The table sets the output order, not the order in which properties were received or assigned.
  // Only repeated values of one property keep their own order, so decoding a list and encoding it
  // again can give different bytes.
  for (const auto& row : kRows) {
    auto id = [&row](Writer& w) { w.VarInt(static_cast<std::uint32_t>(row.id)); };
    std::visit(Overloaded{
                   [&](std::optional<std::uint8_t> P::*m) {
                     if (auto v = properties.*m) {
                       // The write callback captures the local value by reference, so `each` has
                       // to call it before returning and must not store it.
                       each(row, *v, [&](Writer& w) {
                         id(w);
                         w.Byte(*v);
                       });
                     }
                   },
                   [&](std::optional<std::uint16_t> P::*m) {
                     if (auto v = properties.*m) {
                       each(row, *v, [&](Writer& w) {
                         id(w);
                         w.TwoByte(*v);
                       });
                     }
                   },
                   [&](std::optional<std::uint32_t> P::*m) {
                     if (auto v = properties.*m) {
                       each(row, *v, [&](Writer& w) {
                         id(w);
                         w.FourByte(*v);
                       });
                     }
                   },
                   [&](std::optional<std::string> P::*m) {
                     // Bound by reference to avoid copying a string that may be long; the numeric
                     // cases copy their small optional.
                     if (const auto& v = properties.*m) {
                       // 1 satisfies both kZeroOrOne and kNonZero, so a string can never fail the
                       // value rule whatever its row says.
                       each(row, 1u, [&](Writer& w) {
                         id(w);
                         if (row.type == kUtf8) {
                           w.Utf8(*v, row.name);
                         } else {
                           w.Binary(*v, row.name);
                         }
                       });
                     }
                   },
                   [&](std::vector<std::uint32_t> P::*m) {
                     for (auto v : properties.*m) {
                       each(row, v, [&](Writer& w) {
                         id(w);
                         w.VarInt(v);
                       });
                     }
                   },
                   [&](std::vector<UserProperty> P::*m) {
                     // Every pair is written as a property of its own with the identifier
                     // repeated: two pairs give identifier, name, value, then identifier, name,
                     // value.
                     for (const auto& pair : properties.*m) {
                       each(row, 1u, [&](Writer& w) {
                         id(w);
                         w.Utf8(pair.key, "User Property name");
                         w.Utf8(pair.value, "User Property value");
                       });
                     }
                   },
               },
               row.field);
  }
}

}  // namespace

// Adds to `out` without clearing it, so the caller should pass a fresh Properties: a member
// already set would be reported as a duplicate. After an error `out` keeps whatever was read
// before it.
void ReadProperties(Reader& reader, PropertyPlace place, Properties& out) {
  // The length counts bytes, not properties, which is why the loop runs until the sub-reader is at
  // its end.
  const auto size = reader.VarInt("property length");
  Reader list = reader.Sub(size, "properties");
  while (list.Ok() && !list.AtEnd()) {
    const auto id = list.VarInt("property identifier");
    // Breaks instead of returning, so that Adopt below also runs after a failure.
    if (!list.Ok()) break;
    const Row* row = findRow(id);
    if (row == nullptr) {
      // An unknown property cannot be skipped, since the length of its value follows from its type
      // and the list gives no separate size for it. Reading has to stop here.
      list.Malformed("unknown property identifier " + std::to_string(id));
    } else if ((row->places & placeBit(place)) == 0) {
      list.Malformed(std::string(row->name) + " is not allowed in " + placeName(place));
    } else {
      readOne(list, *row, out);
    }
  }
  reader.Adopt(list);
}

void WriteProperties(Writer& writer, const Properties& properties, PropertyPlace place) {
  // The list is built apart because its length comes first; lists are short.
  std::string list;
  Writer inner(list);
  forEachPresent(properties, [&](const Row& row, std::uint32_t value, auto&& write) {
    // forEachPresent has no way to stop early, so after the first failure the remaining properties
    // are passed over here and the first error is the one reported.
    if (!inner.Ok()) return;
    if ((row.places & placeBit(place)) == 0) {
      return inner.Fail(std::string(row.name) + " is not allowed in " + placeName(place));
    }
    // Checked before the callback runs, so a refused property leaves neither its identifier nor
    // its value in the list.
    if (auto breach = ruleBreach(row, value); !breach.empty()) return inner.Fail(breach);
    write(inner);
  });
  // Also catches what the callback itself met, such as a string the writer refuses. Returning here
  // keeps a length or half a list out of the outer writer.
  if (auto error = inner.TakeError()) return writer.Fail(error->Text());
  // With no property set the list is empty and this writes a single zero byte, which is still
  // required: the length field is present even when nothing follows it.
  writer.VarInt(static_cast<std::uint32_t>(list.size()));
  writer.Raw(list);
}

}  // namespace wattlark::mqtt::client
