#include "platform/serial_port.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wattlark::platform {
namespace {

// A terminal as it may be found: cooked, echoing, translating, 9600 8N1.
termios Cooked() {
  termios t{};
  t.c_iflag = ICRNL | IXON | ISTRIP | BRKINT;
  t.c_oflag = OPOST | ONLCR;
  t.c_lflag = ICANON | ECHO | ECHOE | ISIG | IEXTEN;
  t.c_cflag = CS8 | CREAD | HUPCL | CRTSCTS;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 5;
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  return t;
}

TEST(SerialTermios, MakesASevenEvenOneRawLine) {
  const auto t = SerialTermios(
      Cooked(), {.baud = 1200, .dataBits = 7, .parity = Parity::kEven, .stopBits = 1});
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(cfgetispeed(&*t), static_cast<speed_t>(B1200));
  EXPECT_EQ(cfgetospeed(&*t), static_cast<speed_t>(B1200));
  EXPECT_EQ(t->c_cflag & ~static_cast<tcflag_t>(CBAUD),
            static_cast<tcflag_t>(CS7 | PARENB | CREAD | CLOCAL));
  EXPECT_EQ(t->c_iflag, static_cast<tcflag_t>(IGNPAR | INPCK));
  EXPECT_EQ(t->c_oflag, 0u);
  EXPECT_EQ(t->c_lflag, 0u);
  EXPECT_EQ(t->c_cc[VMIN], 1);
  EXPECT_EQ(t->c_cc[VTIME], 0);
}

TEST(SerialTermios, TakesOtherFramings) {
  const auto odd =
      SerialTermios(Cooked(), {.baud = 9600, .dataBits = 8, .parity = Parity::kOdd, .stopBits = 2});
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->c_cflag & ~static_cast<tcflag_t>(CBAUD),
            static_cast<tcflag_t>(CS8 | PARENB | PARODD | CSTOPB | CREAD | CLOCAL));
  const auto none = SerialTermios(Cooked(), {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->c_cflag & ~static_cast<tcflag_t>(CBAUD),
            static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));
  EXPECT_EQ(none->c_iflag, static_cast<tcflag_t>(IGNPAR));
}

TEST(SerialTermios, RefusesWhatTheLineCannotTake) {
  EXPECT_EQ(SerialTermios(Cooked(), {.baud = 1201}).error().Text(), "unsupported baud rate 1201");
  EXPECT_EQ(SerialTermios(Cooked(), {.dataBits = 9}).error().Text(), "unsupported data bits 9");
  EXPECT_EQ(SerialTermios(Cooked(), {.stopBits = 3}).error().Text(), "unsupported stop bits 3");
}

}  // namespace
}  // namespace wattlark::platform
