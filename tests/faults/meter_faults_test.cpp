// The built service when the meter's line goes wrong: the cable pulled,
// noise on the line, a line that stays open but silent, and a meter switched
// from one tele-information mode to the other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <string>

#include "faults/service.hpp"
#include "faults/service_fixture.hpp"
#include "support/meter_frames.hpp"
#include "support/mosquitto.hpp"
#include "support/mqtt_subscriber.hpp"
#include "support/pseudo_terminal.hpp"
#include "support/subprocess.hpp"
#include "support/tic_frames.hpp"

namespace wattlark::faults {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::string_literals;

class MeterFaults : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    ASSERT_TRUE(StartBroker());
  }

  const ServiceTopics topics_{kDevice};
};

TEST_F(MeterFaults, CablePulledEndsReadingAndTheServiceInOrder) {
  testing::Subprocess& run = StartService(BrokerUrl());
  ASSERT_TRUE(Connects(run));
  ASSERT_TRUE(pty_.Write(BaseContractFrame("012345678", "002", "00450")));
  ASSERT_TRUE(run.WaitForStderr(AllOf(UpdateLines("012345678", "002", "00450")), 10s))
      << run.Stderr();

  pty_.CloseMaster();
  const auto status = run.Wait(15s);
  ASSERT_TRUE(status) << run.Stderr();
  EXPECT_TRUE(status->exited && status->code == 0) << run.Stderr();
  const std::string err = run.Stderr();
  EXPECT_THAT(err, HasSubstr("level=ERROR msg=\"frame read error\" linky.error="));
  EXPECT_THAT(err, Not(HasSubstr("context done")));

  auto retained = Retained(broker_->Port(), 5);
  ASSERT_TRUE(retained) << retained.error().Text() << "\n" << err;
  EXPECT_EQ((*retained)[topics_.available], "offline");
  EXPECT_EQ((*retained)[topics_.power], "00450");
}

TEST_F(MeterFaults, NoiseAndBadChecksumsAreLoggedAndSkipped) {
  testing::Subprocess& run = StartService(BrokerUrl());
  ASSERT_TRUE(pty_.Write(BaseContractFrame("000000100", "001", "00100")));

  std::string bad = BaseContractFrame("000000200", "002", "00200");
  bad[bad.find("PAPP 00200 ") + 11] ^= 0x01;                         // PAPP's checksum character
  const std::string burst = "\x7f\xff\x00 #!garbage\r\n\x15\x03"s +  // the tail of a frame
                            bad +                                    // BASE, IINST good
                            "\x02\nPAPP 88888 ?\rjunk\n\x03" +       // broken structure
                            "\x02\nPAPP 77777 " + testing::TicChecksum("PAPP 77777") +
                            "\x03";  // no CR
  ASSERT_TRUE(pty_.Write(burst));
  ASSERT_TRUE(pty_.Write(BaseContractFrame("000000300", "003", "00300")));
  ASSERT_TRUE(run.WaitForStderr(AllOf(UpdateLines("000000300", "003", "00300")), 10s))
      << run.Stderr();

  const std::string err = run.Stderr();
  EXPECT_THAT(err, HasSubstr("level=ERROR msg=\"frame error\" linky.error=\"partial frame\""));
  EXPECT_THAT(err, HasSubstr("level=ERROR msg=\"data set error\" linky.error=\"checksum failed\""));
  EXPECT_THAT(err, HasSubstr("level=ERROR msg=\"data set error\" linky.error=\"malformed frame\""));
  EXPECT_THAT(err,
              HasSubstr("level=ERROR msg=\"data set error\" linky.error=\"missing terminator\""));
  // The good data sets of the frame with a bad one still count.
  EXPECT_THAT(err, HasSubstr("msg=\"publishing update\" name=BASE value=000000200"));
  EXPECT_THAT(err, HasSubstr("msg=\"publishing update\" name=IINST value=002"));
  for (const char* never : {"value=00200", "value=88888", "value=77777"}) {
    EXPECT_THAT(err, Not(HasSubstr(never)));
  }

  auto retained = WaitForRetained(
      broker_->Port(),
      {{topics_.base, "000000300"}, {topics_.intensity, "003"}, {topics_.power, "00300"}});
  EXPECT_TRUE(retained) << retained.error().Text() << "\n" << err;
}

// An adapter that sends a byte of its own before every frame, whatever the
// byte: every value is published. Bytes between frames cost nothing and are not
// logged, save an ETX, taken for the tail of a frame whose start was lost, and
// an STX, which starts a frame that the real STX then interrupts.
TEST_F(MeterFaults, AStrayByteBeforeEveryFrameCostsNoValue) {
  testing::Subprocess& run = StartService(BrokerUrl());
  ASSERT_TRUE(Connects(run));
  const std::string strays = "\x00\xff x\n\r\x15\x7f\x03\x02"s;
  std::vector<std::string> updates;
  for (std::size_t round = 0; round < strays.size(); ++round) {
    const Values values(static_cast<int>(round) + 1);
    ASSERT_TRUE(pty_.Write(strays[round] + values.Frame()));
    for (auto& line : values.Updates())
      updates.push_back(std::move(line));
  }
  const Values last(static_cast<int>(strays.size()));
  ASSERT_TRUE(run.WaitForStderr(AllOf(updates), 10s)) << run.Stderr();

  const std::string err = run.Stderr();
  EXPECT_EQ(CountOf(err, "level=ERROR"), 2u) << err;
  EXPECT_THAT(err, HasSubstr("level=ERROR msg=\"frame error\" linky.error=\"partial frame\""));
  EXPECT_THAT(err, HasSubstr("level=ERROR msg=\"frame error\" linky.error=\"interrupted frame\""));
  auto retained = WaitForRetained(broker_->Port(), {{topics_.base, last.base},
                                                    {topics_.intensity, last.intensity},
                                                    {topics_.power, last.power}});
  EXPECT_TRUE(retained) << retained.error().Text() << "\n" << err;
  ExpectStopsCleanly(run);
}

// The line stays open but nothing comes (the meter's side of the cable
// unplugged, its tele-information output off): 30 s after the last frame the
// availability says "offline", retained, with one WARN, and so does every
// connection made meanwhile (here: to a broker restarted without its
// retained messages), while the last values stay for whoever wants them.
// The next frame brings "online" back, with one INFO. About 35 s.
TEST_F(MeterFaults, ASilentMeterIsOfflineAfterThirtySecondsAndOnlineAtItsNextFrame) {
  testing::Subprocess& run = StartService(BrokerUrl());
  const Values first(1);
  ASSERT_TRUE(pty_.Write(first.Frame()));
  ASSERT_TRUE(WaitForRetained(broker_->Port(),
                              {{topics_.available, "online"}, {topics_.power, first.power}}))
      << run.Stderr();
  const auto lastFrame = std::chrono::steady_clock::now();

  const char* const silent = "level=WARN msg=\"no data from the meter\" seconds=30";
  ASSERT_TRUE(run.WaitForStderrText(silent, 40s)) << run.Stderr();
  EXPECT_GE(std::chrono::steady_clock::now() - lastFrame, 29s);
  ASSERT_TRUE(WaitForRetained(broker_->Port(),
                              {{topics_.available, "offline"}, {topics_.power, first.power}}))
      << run.Stderr();

  // A broker that lost everything hears "offline" from the new connection.
  broker_->Stop();
  ASSERT_EQ(broker_->Restart(), std::nullopt);
  ASSERT_TRUE(run.WaitForStderr(AtLeast(kEstablished, 2), 15s)) << run.Stderr();
  ASSERT_TRUE(WaitForRetained(broker_->Port(),
                              {{topics_.available, "offline"}, {topics_.power, first.power}}))
      << run.Stderr();
  auto watcher = testing::TestSubscriber::Start(broker_->Port(), topics_.available);
  ASSERT_TRUE(watcher) << watcher.error().Text();
  auto held = watcher->Receive(2, 1s);
  ASSERT_FALSE(held) << "only the retained \"offline\": " << held->back();

  const Values second(2);
  ASSERT_TRUE(pty_.Write(second.Frame()));
  ASSERT_TRUE(WaitForRetained(broker_->Port(),
                              {{topics_.available, "online"}, {topics_.power, second.power}}))
      << run.Stderr();
  ASSERT_TRUE(run.WaitForStderrText("level=INFO msg=\"data from the meter again\"", 5s))
      << run.Stderr();
  ExpectStopsCleanly(run);
  EXPECT_EQ(CountOf(run.Stderr(), "msg=\"no data from the meter\""), 1u) << run.Stderr();
}

// A line that says nothing, then a historic meter, then the same meter
// switched to standard mode, on a real pseudo-terminal (which passes bytes
// whatever its speed): the search is said once and really moves the line to
// 9600 baud; each mode is found as such, at its own speed; after the switch
// the service's own sensors carry the standard labels and the second
// document announces the standard meter's sensors. About 10 s.
TEST_F(MeterFaults, AMeterIsFoundInEitherModeAndFollowedWhenSwitched) {
  testing::Subprocess& run = StartService(BrokerUrl());
  ASSERT_TRUE(Connects(run));
  const auto speed = [&] {
    termios line{};
    EXPECT_EQ(::tcgetattr(pty_.MasterFd(), &line), 0);
    return ::cfgetispeed(&line);
  };
  ASSERT_TRUE(run.WaitForStderrText("level=INFO msg=\"looking for the meter mode\"", 20s))
      << run.Stderr();
  EXPECT_EQ(speed(), static_cast<speed_t>(B9600));

  ASSERT_TRUE(pty_.Write(testing::TicFrame(testing::kBaseMeter)));
  ASSERT_TRUE(run.WaitForStderrText(
      "level=INFO msg=\"meter mode\" linky.mode=historic linky.baud=1200", 10s))
      << run.Stderr();
  ASSERT_TRUE(WaitForRetained(
      broker_->Port(),
      {{topics_.base, "002563451"}, {topics_.intensity, "002"}, {topics_.power, "00450"}}))
      << run.Stderr();
  EXPECT_EQ(speed(), static_cast<speed_t>(B1200));

  // The total index a little above the historic one: the same energy counted on.
  const testing::DataSets standard = testing::With(testing::kStandardMeter, "EAST", "002563951");
  ASSERT_TRUE(pty_.Write(testing::StandardTicFrame(standard)));
  ASSERT_TRUE(run.WaitForStderrText(
      "level=INFO msg=\"meter mode\" linky.mode=standard linky.baud=9600", 10s))
      << run.Stderr();
  const std::string meter = "tavrin/wattlark/" + std::string(kDevice) + "/";
  ASSERT_TRUE(WaitForRetained(broker_->Port(),
                              {{topics_.base, "002563951"},
                               {topics_.intensity, "004"},
                               {topics_.power, "00920"},
                               {meter + "urms1", "232"},
                               {meter + "ngtf", "H PLEINE/CREUSE"},
                               {meter + "ltarf", "HEURE  CREUSE"},
                               {meter + "easf02", "007777788"}},
                              {"homeassistant/device/" + std::string(kDevice) + "_meter/config"}))
      << run.Stderr();
  EXPECT_EQ(speed(), static_cast<speed_t>(B9600));

  ExpectStopsCleanly(run);
  const std::string err = run.Stderr();
  EXPECT_EQ(CountOf(err, "msg=\"looking for the meter mode\""), 1u) << err;
  EXPECT_THAT(err, Not(HasSubstr("level=WARN"))) << err;
  EXPECT_THAT(err, Not(HasSubstr("msg=\"data set error\""))) << err;
}

}  // namespace
}  // namespace wattlark::faults
