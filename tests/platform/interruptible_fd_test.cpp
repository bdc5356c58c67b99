#include "platform/interruptible_fd.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace wattlark::platform {
namespace {

using namespace std::chrono_literals;

// The scheduler state of thread `tid` of this process ('S' while it sleeps in a call).
char ThreadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto end = line.rfind(')');  // the command name may hold anything
  return end == std::string::npos || end + 2 >= line.size() ? '?' : line[end + 2];
}

class PipeTest : public testing::Test {
 protected:
  void SetUp() override {
    std::array<int, 2> ends{};
    ASSERT_EQ(::pipe(ends.data()), 0);
    writeEnd_ = ends[1];
    auto adopted = InterruptibleFd::Adopt(ends[0], "/test/pipe");
    ASSERT_TRUE(adopted) << adopted.error().Text();
    fd_ = std::move(*adopted);
  }
  void TearDown() override { ::close(writeEnd_); }

  int writeEnd_ = -1;
  std::shared_ptr<InterruptibleFd> fd_;
};

TEST_F(PipeTest, CloseWakesAReadThatWaits) {
  std::promise<pid_t> started;
  auto read = std::async(std::launch::async, [this, &started] {
    started.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    std::array<char, 16> buffer{};
    return fd_->Read(buffer);
  });
  const pid_t tid = started.get_future().get();
  // Wait (bounded) until the reader sleeps in poll, so Close meets a read in flight.
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  while (ThreadState(tid) != 'S' && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::yield();
  }

  EXPECT_FALSE(fd_->Close().has_value());
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  const auto result = read.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(kFileClosed));
  EXPECT_EQ(result.error().Text(), "read /test/pipe: file already closed");
}

TEST_F(PipeTest, ReadsWhatIsThereThenFailsOnceClosed) {
  ASSERT_EQ(::write(writeEnd_, "abc", 3), 3);
  std::array<char, 16> buffer{};
  const auto count = fd_->Read(buffer);
  ASSERT_TRUE(count) << count.error().Text();
  EXPECT_EQ(std::string_view(buffer.data(), *count), "abc");

  EXPECT_FALSE(fd_->Close().has_value());
  const auto again = fd_->Read(buffer);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kFileClosed));
  const auto closedTwice = fd_->Close();
  ASSERT_TRUE(closedTwice.has_value());
  EXPECT_EQ(closedTwice->Text(), "close /test/pipe: file already closed");
}

TEST_F(PipeTest, WriterGoneIsTheEndOfFile) {
  ::close(writeEnd_);
  writeEnd_ = -1;
  std::array<char, 16> buffer{};
  const auto result = fd_->Read(buffer);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().SameAs(kEndOfFile));
}

// A watchdog sees the reader's wait turn on a silent line; what the read
// returns stays what the line gave, not an empty read at each wake.
TEST_F(PipeTest, ASilentLineStillCountsTurnsAndReadsOnlyBytes) {
  auto turns = std::make_shared<LoopTurns>(10ms);
  fd_->CountTurns(turns);
  auto read = std::async(std::launch::async, [this] {
    std::array<char, 16> buffer{};
    auto count = fd_->Read(buffer);
    return count ? std::string(buffer.data(), *count) : count.error().Text();
  });
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  while (turns->Count() < 3 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::yield();
  }
  EXPECT_GE(turns->Count(), 3U);
  EXPECT_EQ(read.wait_for(0s), std::future_status::timeout);

  ASSERT_EQ(::write(writeEnd_, "abc", 3), 3);
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(read.get(), "abc");
}

TEST(OpenForReading, NamesThePathOnFailure) {
  const auto opened = OpenForReading("/nonexistent/capture.tic");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Text(), "open /nonexistent/capture.tic: no such file or directory");
}

}  // namespace
}  // namespace wattlark::platform
