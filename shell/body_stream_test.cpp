#include "shell/body_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace vo::shell {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kLongStall{60'000};

std::string drain_now(BodyStream& body, std::size_t at_most) {
  std::string out(at_most, '\0');
  const BodyStream::Read r = body.read({out.data(), out.size()});
  out.resize(r.state == BodyStream::State::bytes ? r.size : 0);
  return out;
}

TEST(shell_body_stream, the_reader_gets_the_bytes_in_order_then_how_the_body_ended) {
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "whole" : "broken");
    auto body = std::make_shared<BodyStream>(16, kLongStall);
    std::vector<std::pair<std::uint64_t, bool>> ends;
    {
      BodyWriter writer(body, [&](std::uint64_t bytes, bool w) { ends.emplace_back(bytes, w); });
      char buf[4];
      EXPECT_EQ(body->read(buf).state, BodyStream::State::pending);
      ASSERT_TRUE(writer.write("abcdef", nullptr));
      ASSERT_TRUE(writer.write("gh", nullptr));
      EXPECT_EQ(drain_now(*body, 4), "abcd");  // a read may end inside a piece
      EXPECT_EQ(drain_now(*body, 100), "efgh");
      EXPECT_EQ(body->read(buf).state, BodyStream::State::pending);
      if (whole) writer.finish();  // else: dropped unfinished
    }
    char buf[4];
    EXPECT_EQ(body->read(buf).state, whole ? BodyStream::State::end : BodyStream::State::failed);
    EXPECT_EQ(ends, (std::vector<std::pair<std::uint64_t, bool>>{{8, whole}}));
    EXPECT_EQ(body->read_all(), whole ? std::optional<std::string>("") : std::nullopt);
  }
}

TEST(shell_body_stream, a_wake_comes_once_when_there_is_something_to_read) {
  BodyStream body(16, kLongStall);
  int wakes = 0;
  body.when_readable([&] { ++wakes; });
  EXPECT_EQ(wakes, 0);
  ASSERT_TRUE(body.write("a", nullptr));
  ASSERT_TRUE(body.write("b", nullptr));
  EXPECT_EQ(wakes, 1);
  // Something waits already: the wake comes at once.
  body.when_readable([&] { ++wakes; });
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(drain_now(body, 10), "ab");
  body.when_readable([&] { ++wakes; });
  body.end(true);
  EXPECT_EQ(wakes, 3);
  // A closed reader hears nothing more.
  BodyStream gone(16, kLongStall);
  gone.when_readable([&] { ++wakes; });
  gone.close();
  EXPECT_FALSE(gone.write("x", nullptr));
  EXPECT_EQ(wakes, 3);
}

// The writer on a thread of its own waits while the stream is full, and goes on exactly when the
// reader takes bytes, or gives up when the reader goes, when it is told to stop, or when the
// reader takes nothing for the stall time.
TEST(shell_body_stream_Concurrent, a_full_stream_holds_its_writer_until_the_reader_takes_or_goes) {
  struct Case {
    const char* name;
    milliseconds stall;
    bool stop;     // the writer's stop predicate says yes
    bool close;    // the reader goes
    bool written;  // the blocked write went through
  };
  const Case cases[] = {
      {"the reader takes", kLongStall, false, false, true},
      {"the reader goes", kLongStall, false, true, false},
      {"the writer is stopped", kLongStall, true, false, false},
      {"the reader stalls", milliseconds(100), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BodyStream body(8, c.stall);
    ASSERT_TRUE(body.write("12345678", nullptr));  // full
    std::atomic<bool> stop{false};
    std::promise<bool> blocked_write;
    std::future<bool> result = blocked_write.get_future();
    std::thread writer(
        [&] { blocked_write.set_value(body.write("9", [&] { return stop.load(); })); });
    // The second piece waits for room: it is not readable yet.
    EXPECT_EQ(result.wait_for(milliseconds(20)), std::future_status::timeout);
    if (c.stop) stop = true;
    if (c.close) body.close();
    std::string got;
    if (c.written) got = drain_now(body, 8);
    ASSERT_EQ(result.wait_for(seconds(30)), std::future_status::ready);
    EXPECT_EQ(result.get(), c.written);
    writer.join();
    if (c.written) {
      EXPECT_EQ(got, "12345678");
      EXPECT_EQ(drain_now(body, 8), "9");
    }
  }
}

TEST(shell_body_stream_Concurrent, a_blocking_reader_gets_every_byte_a_writer_sends) {
  BodyStream body(1000, kLongStall);
  std::string sent;
  for (int i = 0; i < 3000; ++i) sent += static_cast<char>('a' + i % 26);
  std::thread writer([&] {
    for (std::size_t at = 0; at < sent.size(); at += 700) {
      ASSERT_TRUE(body.write(sent.substr(at, 700), nullptr));
    }
    body.end(true);
  });
  EXPECT_EQ(body.read_all(), sent);
  writer.join();
}

}  // namespace
}  // namespace vo::shell
