#include "application/meter_document.hpp"

#include "homeassistant/linky.hpp"

namespace wattlark::application {

MeterDocument::MeterDocument(std::string version, std::string deviceId,
                             std::span<const linky::MeterModel* const> models)
    : version_(std::move(version)),
      deviceId_(std::move(deviceId)),
      topic_(homeassistant::MeterDiscoveryTopic(deviceId_)),
      sensors_(models) {}

linky::MeterSensors::Learnt MeterDocument::Learn(const platform::StringMap& frame) {
  linky::MeterSensors::Learnt learnt = sensors_.Learn(frame);
  if (!learnt.changed) return learnt;
  const std::vector<const linky::Value*>& announced = sensors_.Announced();
  routes_.clear();
  for (const linky::Value* value : announced) {
    routes_.emplace(std::string(value->Name),
                    Route{homeassistant::StateTopic(deviceId_, *value), value});
  }
  if (announced.empty()) {
    // The contract changed to one without sensors of its own (Base): its
    // document goes. An empty retained message deletes it at the broker, and
    // Home Assistant then removes its sensors.
    text_.clear();
  } else {
    text_ = homeassistant::MeterDiscoveryPayload(version_, deviceId_, announced).document.JSON();
  }
  published_ = false;
  return learnt;
}

}  // namespace wattlark::application
