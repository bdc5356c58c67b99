#include "homeassistant/linky.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "homeassistant/json_writer.hpp"
#include "homeassistant/settings.hpp"
#include "linky/catalogue.hpp"

namespace wattlark::homeassistant {
namespace {

// The document for device id "abc" and version "1.0.0" up to the origin's
// url, and what follows the url when the catalogue is the service's own.
constexpr std::string_view kHead =
    R"({"availability_topic":"tavrin/wattlark/abc/available","qos":2,"dev":{"ids":["abc"],"mf":"Tavrin","name":"Watt Lark","sw":"1.0.0"},"o":{"name":"wattlark","sw":"1.0.0","url":)";
constexpr std::string_view kCatalogueTail =
    R"(},"cmps":{"abc_ap":{"p":"sensor","device_class":"apparent_power","state_class":"measurement","unique_id":"abc_ap","name":"Puissance apparente","state_topic":"tavrin/wattlark/abc/ap","unit_of_meas":"VA","icon":"mdi:home-lightning-bolt"},)"
    R"("abc_base":{"p":"sensor","device_class":"energy","state_class":"total_increasing","unique_id":"abc_base","name":"Index option Base","state_topic":"tavrin/wattlark/abc/base","unit_of_meas":"Wh","icon":"mdi:meter-electric"},)"
    R"("abc_intensity":{"p":"sensor","device_class":"current","state_class":"measurement","unique_id":"abc_intensity","name":"Intensité Instantanée","state_topic":"tavrin/wattlark/abc/intensity","unit_of_meas":"A","icon":"mdi:transmission-tower-export"}}})";

std::string supportUrlJson() {
  std::string out;
  AppendJsonString(out, kSupportUrl);
  return out;
}

TEST(LinkyDiscoveryPayload, ReproducesTheDocumentHomeAssistantExpects) {
  const auto [topic, discovery] = LinkyDiscoveryPayload("1.0.0", "abc", linky::kCatalogue);
  EXPECT_EQ(topic, "homeassistant/device/abc/config");
  EXPECT_EQ(discovery.JSON(), std::string(kHead) + supportUrlJson() + std::string(kCatalogueTail));

  // Each sensor keeps the catalogue record itself, not a copy.
  ASSERT_EQ(discovery.Components.size(), 3u);
  EXPECT_EQ(discovery.Components.at("abc_base").Linky, &linky::kBase);
  EXPECT_EQ(discovery.Components.at("abc_intensity").Linky, &linky::kInstantaneousCurrent);
  EXPECT_EQ(discovery.Components.at("abc_ap").Linky, &linky::kApparentPower);
  // Home Assistant's entity registry spans devices: each unique id carries
  // the device id, as the component's key does.
  for (const auto& [key, component] : discovery.Components) {
    EXPECT_EQ(component.UniqueID, key);
  }
}

TEST(LinkyDiscoveryPayload, EncodingDependsOnlyOnTheInputs) {
  const std::array<const linky::Value*, 3> reversed{&linky::kApparentPower,
                                                    &linky::kInstantaneousCurrent, &linky::kBase};
  const std::string first =
      LinkyDiscoveryPayload("1.0.0", "abc", linky::kCatalogue).document.JSON();
  EXPECT_EQ(LinkyDiscoveryPayload("1.0.0", "abc", linky::kCatalogue).document.JSON(), first);
  // Components are written in key order, whatever the catalogue order.
  EXPECT_EQ(LinkyDiscoveryPayload("1.0.0", "abc", reversed).document.JSON(), first);
}

TEST(LinkyDiscoveryPayload, EmptyCatalogueLeavesOutComponents) {
  const auto payload = LinkyDiscoveryPayload("1.0.0", "abc", {});
  EXPECT_EQ(payload.document.JSON(), std::string(kHead) + supportUrlJson() + "}}");
}

// Home Assistant refuses an empty device class, and takes null for none.
TEST(LinkyDiscoveryPayload, EmptyCatalogueFieldsFollowTheOmissionRules) {
  linky::Value bare = linky::kBase;
  bare.ID = "x";
  bare.Description = "Bare";
  bare.Units = "";
  bare.DeviceClass = "";
  bare.StateClass = "";
  bare.Icon = "";
  const std::array<const linky::Value*, 1> values{&bare};
  EXPECT_EQ(LinkyDiscoveryPayload("1.0.0", "abc", values).document.JSON(),
            std::string(kHead) + supportUrlJson() +
                R"(},"cmps":{"abc_x":{"p":"sensor","device_class":null,"state_class":null,)"
                R"("unique_id":"abc_x","name":"Bare","state_topic":"tavrin/wattlark/abc/x"}}})");
}

// The second document: the same device, availability and origin as the
// first, so Home Assistant files its sensors under the same device; an enum
// sensor lists its options, a text sensor has neither unit nor state class.
TEST(MeterDiscoveryPayload, AnnouncesTheMetersOtherSensorsUnderTheSameDevice) {
  const std::array<const linky::Value*, 4> values{&linky::kHeuresCreusesOffPeak,
                                                  &linky::kTariffPeriod, &linky::kEjpNotice,
                                                  &linky::kOvercurrentWarning};
  const auto [topic, discovery] = MeterDiscoveryPayload("1.0.0", "abc", values);
  EXPECT_EQ(topic, "homeassistant/device/abc_meter/config");
  EXPECT_EQ(MeterDiscoveryTopic("kitchen/meter"),
            "homeassistant/device/kitchen/meter_meter/config");
  EXPECT_EQ(
      discovery.JSON(),
      std::string(kHead) + supportUrlJson() +
          R"(},"cmps":{"abc_adps":{"p":"sensor","device_class":"current","state_class":"measurement","unique_id":"abc_adps","name":"Avertissement de dépassement de puissance souscrite","state_topic":"tavrin/wattlark/abc/adps","unit_of_meas":"A","icon":"mdi:flash-alert"},)"
          R"("abc_hchc":{"p":"sensor","device_class":"energy","state_class":"total_increasing","unique_id":"abc_hchc","name":"Index heures creuses","state_topic":"tavrin/wattlark/abc/hchc","unit_of_meas":"Wh","icon":"mdi:meter-electric"},)"
          R"("abc_pejp":{"p":"sensor","device_class":null,"state_class":null,"unique_id":"abc_pejp","name":"Préavis début EJP","state_topic":"tavrin/wattlark/abc/pejp","icon":"mdi:alert-outline"},)"
          R"("abc_ptec":{"p":"sensor","device_class":"enum","state_class":null,"unique_id":"abc_ptec","name":"Période tarifaire en cours","state_topic":"tavrin/wattlark/abc/ptec","icon":"mdi:clock-outline","options":["TH..","HC..","HP..","HN..","PM..","HCJB","HCJW","HCJR","HPJB","HPJW","HPJR"]}}})");
}

TEST(LinkyDiscoveryPayload, LaterValueWithTheSameIdReplacesTheEarlier) {
  linky::Value first = linky::kBase;
  first.ID = "x";
  first.Description = "First";
  linky::Value second = linky::kApparentPower;
  second.ID = "x";
  second.Description = "Second";
  const std::array<const linky::Value*, 2> values{&first, &second};
  const Discovery discovery = LinkyDiscoveryPayload("1.0.0", "abc", values).document;
  ASSERT_EQ(discovery.Components.size(), 1u);
  EXPECT_EQ(discovery.Components.at("abc_x").Linky, &second);
  EXPECT_EQ(discovery.Components.at("abc_x").Name, "Second");
}

TEST(LinkyDiscoveryPayload, HostileDeviceIdIsEscapedInTheDocumentOnly) {
  const std::string id = "q\"b\\<s>&\x01\t\xe2\x80\xa8\xe2\x80\xa9\xff/+#";
  const std::string escaped = R"(q\"b\\\u003cs\u003e\u0026\u0001\t\u2028\u2029\ufffd/+#)";
  const std::array<const linky::Value*, 1> values{&linky::kBase};
  const auto [topic, discovery] = LinkyDiscoveryPayload("1.0.0", id, values);

  EXPECT_EQ(topic, "homeassistant/device/" + id + "/config");
  EXPECT_EQ(discovery.AvailabilityTopic, "tavrin/wattlark/" + id + "/available");
  EXPECT_EQ(StateTopic(id, linky::kBase), "tavrin/wattlark/" + id + "/base");
  ASSERT_TRUE(discovery.Components.contains(id + "_base"));

  const std::string json = discovery.JSON();
  EXPECT_NE(json.find(R"("availability_topic":"tavrin/wattlark/)" + escaped + R"(/available")"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("ids":[")" + escaped + R"("])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("cmps":{")" + escaped + R"(_base":{)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("unique_id":")" + escaped + R"(_base")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("state_topic":"tavrin/wattlark/)" + escaped + R"(/base")"),
            std::string::npos)
      << json;
}

// Home Assistant's TOPIC_MATCHER on "device/<id>/config": an object id, or a
// node id and an object id joined by one "/", each of [a-zA-Z0-9_-]+.
TEST(CharacterHomeAssistantIgnores, MirrorsTheDiscoveryTopicMatcher) {
  for (std::string_view accepted : {"abc", "Linky_1-a", "0", "-", "_", "kitchen/meter", "a/b"}) {
    EXPECT_EQ(CharacterHomeAssistantIgnores(accepted), std::nullopt) << accepted;
  }
  struct Case {
    std::string id;
    std::string_view character;
  };
  const Case cases[] = {
      {"kitchen meter", " "},
      {"linky.1", "."},
      {"compteur-\u00e9", "\u00e9"},  // an accent: the whole UTF-8 sequence
      {"a\u00a0b", "\u00a0"},         // no-break space
      {"a/b/c", "/"},                 // a second "/"
      {"/a", "/"},                    // an empty node id
      {"a/", "/"},                    // an empty object id
      {"a//b", "/"},
      {"meter+1", "+"},
      {"bad\xff", "\xff"},  // one byte that is not UTF-8
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto character = CharacterHomeAssistantIgnores(c.id);
    ASSERT_TRUE(character) << c.id;
    EXPECT_EQ(*character, c.character) << c.id;
  }
  // The first offending character, not any later one.
  const std::string id = "a.b c";
  EXPECT_EQ(CharacterHomeAssistantIgnores(id)->data(), id.data() + 1);
}

}  // namespace
}  // namespace wattlark::homeassistant
