#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "linky/contracts.hpp"
#include "linky/meter_sensors.hpp"
#include "linky/value.hpp"
#include "platform/logger.hpp"

namespace wattlark::application {

// Where a label's values go: its state topic, and the catalogue entry whose
// rules they pass (none for a label the catalogue does not hold).
struct Route {
  std::string topic;
  const linky::Value* value = nullptr;
};

// Label to its routes, searchable by a view of the label. A label may feed
// more than one sensor (STGE: today's and tomorrow's Tempo colours).
using Routes = std::multimap<std::string, Route, std::less<>>;

// The second discovery document as the forwarder keeps it: the sensors the
// meter has shown beyond the service's own three (linky::MeterSensors), the
// document that announces them on a topic of its own, whether the broker has
// been given it, and the state topic of each of them.
class MeterDocument {
 public:
  MeterDocument(std::string version, std::string deviceId,
                std::span<const linky::MeterModel* const> models = linky::kModels);

  // Learns from one checked frame which sensors the meter has; when they
  // changed, the new document is to be published.
  linky::MeterSensors::Learnt Learn(const platform::StringMap& frame);

  // "homeassistant/device/<device id>_meter/config".
  const std::string& Topic() const { return topic_; }
  // The document, while the broker has not been given its latest version;
  // nullptr otherwise, and while the meter has shown none of its sensors.
  // Empty when a change of contract took every sensor out: the retained
  // document is to be deleted.
  const std::string* Unpublished() const { return published_ ? nullptr : &text_; }
  // The document was queued.
  void MarkPublished() { published_ = true; }
  // The publisher dropped it: offer it again with the next frame.
  void MarkDropped() { published_ = false; }

  // The announced sensors, in the order MeterSensors lists them, and their routes.
  const std::vector<const linky::Value*>& Announced() const { return sensors_.Announced(); }
  const Routes& AnnouncedRoutes() const { return routes_; }

 private:
  std::string version_;
  std::string deviceId_;
  std::string topic_;
  linky::MeterSensors sensors_;
  std::string text_;       // the document of the announced sensors
  bool published_ = true;  // nothing to publish until the meter shows a sensor
  Routes routes_;
};

}  // namespace wattlark::application
