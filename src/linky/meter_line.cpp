/*
 * Switches an already open serial line to another mode's settings.
 */
#include "linky/meter_line.hpp"

#include "platform/serial_port.hpp"

namespace wattlark::linky {

std::optional<Error> SerialMeterLine::SetMode(Mode mode, Received received) {
  // kKeep passes false, so bytes not yet read stay.
  return platform::ResetSerialPort(*line_, LineOf(mode), received == Received::kDrop);
}

}  // namespace wattlark::linky
