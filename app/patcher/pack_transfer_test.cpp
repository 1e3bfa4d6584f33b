#include "app/patcher/pack_transfer.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/patcher/patcher_testing.h"
#include "app/store/pack_stamps.h"
#include "app/store/store_layout.h"
#include "base/text.h"

namespace vo {
namespace {

using vo::testing::make_file;
using vo::testing::pattern_bytes;

// Hooks that record what the transfer tells them, with the partial file's length at each piece
// and at each report (asked for every `report_every` pieces, or never).
class Recorder : public TransferHooks {
 public:
  explicit Recorder(fs::path part) : part_(std::move(part)) {}

  void restarted(std::uint64_t dropped) override { calls.push_back("restarted " + n(dropped)); }
  void started(std::uint64_t have) override {
    have_ = have;
    calls.push_back("started " + n(have));
  }
  void received(std::uint64_t bytes, std::uint64_t got) override {
    pieces.push_back(bytes);
    if (partial_length(part_) != have_ + got) ++behind;
    last_got = got;
  }
  bool progress_due() override {
    return (report_every && pieces.size() % *report_every == 0) ||
           (report_at && last_got == *report_at);
  }
  void report_progress() override {
    ++reports;
    if (partial_length(part_) != have_ + last_got) ++reported_unwritten;
    if (at_report) at_report(last_got);
  }
  bool halted() override { return halt_after && pieces.size() >= *halt_after; }

  Error send_failed(std::string_view name, const net::Error& e) override {
    return fail(vo::format("send {}: {}", name, e.text()));
  }
  Error body_failed(std::string_view name, const net::Error& e) override {
    return fail(vo::format("body {}: {}", name, e.text()));
  }
  Error file_failed(const Error& e) override { return e.reworded("file: " + e.text()); }
  Error mismatch(std::string_view name) override {
    return fail(ErrorKind::kIntegrity, vo::format("mismatch {}", name));
  }

  std::vector<std::string> calls;
  std::vector<std::uint64_t> pieces;
  std::size_t behind = 0;  // pieces received before the partial file held them
  std::size_t reports = 0;
  std::size_t reported_unwritten = 0;  // reports made before the partial file held every byte
  std::uint64_t last_got = 0;
  std::optional<std::size_t> halt_after;
  std::optional<std::size_t> report_every;           // a report after every so many pieces
  std::optional<std::uint64_t> report_at;            // a report once this many bytes arrived
  std::function<void(std::uint64_t got)> at_report;  // runs at each report

 private:
  static std::string n(std::uint64_t v) { return std::to_string(v); }
  fs::path part_;
  std::uint64_t have_ = 0;
};

// One pack of 200,000 bytes on a server that sends it 10,000 bytes at a time.
class PackTransferTest : public vo::testing::PatcherTest {
 protected:
  void SetUp() override {
    vo::testing::ReleaseSpec spec;
    spec.gap = 0;
    spec.packs = {{"p", ""}};
    spec.shards = {{make_file("f", pattern_bytes(200'000, 'p'), "p")}};
    publish(spec);
    fs::create_directories(root_ / "packs");
    server_->set_rule("/packs/p.vop", R"({"trickle": [10000, 0.01]})");
  }

  Result<TransferEnd> fetch(std::uint64_t have, Recorder& hooks) {
    const std::string patch_base = base();
    const PackTransfer pack{client_, patch_base, root_.path(), "p", built_.top.packs.at("p")};
    return fetch_pack(pack, have, stamps_, hooks);
  }
  fs::path part() const { return partial_path(root_.path(), "p"); }

  net::HttpClient client_ = net::HttpClient::create().value();
  PackStat stamps_;
};

// The pieces are gathered, not written one by one (the first is not yet in the file when the hooks
// hear of it), and every report finds every byte received in the file.
TEST_F(PackTransferTest, EveryByteReportedIsInThePartialFile) {
  Recorder hooks(part());
  hooks.report_every = 3;
  auto end = fetch(0, hooks);
  ASSERT_TRUE(end) << end.error();
  EXPECT_EQ(*end, TransferEnd::kInstalled);
  EXPECT_EQ(local_pack("p"), served_pack("p"));
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_EQ(load_packstat(root_.path()).at("p"),
            verified_stamp(pack_path(root_.path(), "p"), built_.top.packs.at("p").sha256));

  EXPECT_EQ(hooks.calls, (std::vector<std::string>{"started 0"}));
  EXPECT_EQ(hooks.last_got, 200'000u);
  for (std::uint64_t bytes : hooks.pieces) EXPECT_LE(bytes, kTransferPieceBytes);
  EXPECT_GE(hooks.behind, 1u);
  EXPECT_EQ(hooks.reports, hooks.pieces.size() / 3);
  EXPECT_EQ(hooks.reported_unwritten, 0u);

  // Each piece is handed on as it comes, not once more have gathered: a body that stops after
  // its first 10,000 bytes has them heard of (here the hooks halt at the first piece) while the
  // link is silent, not at the stall limit (30 s) when the body fails. How many pieces a trickle
  // becomes depends on how soon the client reads, so it is the silence that tells.
  server_->clear_rules();
  server_->set_rule("/packs/p.vop", R"({"stall_after": 10000})");
  Recorder first(part());
  first.halt_after = 1;
  auto halted = fetch(0, first);
  ASSERT_TRUE(halted) << halted.error();
  EXPECT_EQ(*halted, TransferEnd::kHalted);
  ASSERT_EQ(first.pieces.size(), 1u);
  EXPECT_GT(first.last_got, 0u);
  EXPECT_LE(first.last_got, 10'000u);
  EXPECT_EQ(partial_length(part()), first.last_got);
}

// The digest compared is taken from the bytes as they go to the file, not by reading the file back
// once it is whole: a byte changed on disk behind the transfer's back once the last piece is in
// the file goes unseen, while a byte changed on the wire is refused
// (FailuresAreWordedByTheHooksExceptTheSharedOnes).
TEST_F(PackTransferTest, AFreshTransferIsNotReadBack) {
  Recorder hooks(part());
  hooks.report_at = 200'000;
  hooks.at_report = [&](std::uint64_t) {
    std::string bytes = vo::testing::read_file(part());
    ASSERT_EQ(bytes.size(), 200'000u);
    bytes[777] ^= 1;
    vo::testing::write_file(part(), bytes);
  };
  auto end = fetch(0, hooks);
  ASSERT_TRUE(end) << end.error();
  EXPECT_EQ(*end, TransferEnd::kInstalled);
  EXPECT_EQ(hooks.reports, 1u);
  std::string changed = served_pack("p");
  changed[777] ^= 1;
  EXPECT_EQ(local_pack("p"), changed);
}

TEST_F(PackTransferTest, AHaltKeepsWhatArrivedAndTheNextTransferResumes) {
  Recorder first(part());
  first.halt_after = 3;
  auto halted = fetch(0, first);
  ASSERT_TRUE(halted) << halted.error();
  EXPECT_EQ(*halted, TransferEnd::kHalted);
  const std::uint64_t kept = partial_length(part());
  EXPECT_EQ(kept, first.last_got);
  EXPECT_GT(kept, 0u);
  EXPECT_FALSE(fs::exists(pack_path(root_.path(), "p")));

  Recorder second(part());
  auto done = fetch(kept, second);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(second.calls, (std::vector<std::string>{"started " + std::to_string(kept)}));
  const auto requests = requests_for("/packs/p.vop");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(local_pack("p"), served_pack("p"));

  // A halt before the first read reads nothing and keeps the file as it was.
  fs::remove(pack_path(root_.path(), "p"));
  vo::testing::write_file(part(), served_pack("p").substr(0, 1234));
  Recorder third(part());
  third.halt_after = 0;
  ASSERT_EQ(*fetch(1234, third), TransferEnd::kHalted);
  EXPECT_TRUE(third.pieces.empty());
  EXPECT_EQ(partial_length(part()), 1234u);
}

// A body that stops coming without closing ends at the client's stall limit; every byte that came
// before is in the partial file, and the next transfer resumes after them.
TEST_F(PackTransferTest, AStallKeepsEveryByteThatArrived) {
  server_->clear_rules();
  server_->set_rule("/packs/p.vop", R"({"stall_after": 50000})");
  net::ClientOptions quick;
  quick.stall_limit = std::chrono::seconds(2);
  client_ = net::HttpClient::create(quick).value();
  Recorder stalled(part());
  auto end = fetch(0, stalled);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().starts_with("body p: ")) << end.error();
  EXPECT_EQ(stalled.last_got, 50'000u);
  EXPECT_EQ(partial_length(part()), 50'000u);

  server_->clear_rules();
  Recorder resumed(part());
  ASSERT_TRUE(fetch(50'000, resumed));
  EXPECT_EQ(requests_for("/packs/p.vop").back().range, "bytes=50000-");
  EXPECT_EQ(local_pack("p"), served_pack("p"));
}

TEST_F(PackTransferTest, ARestartIsToldBeforeTheFileIsWrittenAgain) {
  vo::testing::write_file(part(), served_pack("p").substr(0, 5000));
  server_->clear_rules();
  server_->set_rule("/packs/p.vop", R"({"ignore_range": true})");
  Recorder hooks(part());
  ASSERT_TRUE(fetch(5000, hooks));
  EXPECT_EQ(hooks.calls, (std::vector<std::string>{"restarted 5000", "started 0"}));
  EXPECT_EQ(hooks.last_got, 200'000u);
  EXPECT_EQ(local_pack("p"), served_pack("p"));
}

TEST_F(PackTransferTest, FailuresAreWordedByTheHooksExceptTheSharedOnes) {
  const std::string overlong = R"({"status": 206, "body": ")" + std::string(1000, 'q') + R"("})";
  const struct {
    std::string rule;
    std::uint64_t have;
    std::string text;
    ErrorKind kind;
    bool part_kept;
  } cases[] = {
      {R"({"status": 404})", 0, "pack p: HTTP 404", ErrorKind::kHttpStatus, false},
      {R"({"flip": [7]})", 0, "mismatch p", ErrorKind::kIntegrity, false},
      // 199,500 bytes kept and 1,000 more sent: stopped before the pack could grow past its size.
      {overlong, 199'500, "mismatch p", ErrorKind::kIntegrity, false},
      {R"({"drop_after": 50000})", 0, "body p: *", ErrorKind::kOther, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule.substr(0, 40));
    server_->clear_rules();
    server_->set_rule("/packs/p.vop", c.rule);
    fs::remove(part());
    if (c.have > 0) vo::testing::write_file(part(), served_pack("p").substr(0, c.have));
    Recorder hooks(part());
    auto end = fetch(c.have, hooks);
    ASSERT_FALSE(end);
    if (c.text.ends_with("*")) {
      EXPECT_TRUE(end.error().starts_with(c.text.substr(0, c.text.size() - 1))) << end.error();
    } else {
      EXPECT_EQ(end.error(), c.text);
    }
    EXPECT_EQ(end.failure().kind(), c.kind) << kind_name(end.failure().kind());
    EXPECT_EQ(fs::exists(part()), c.part_kept);
    if (c.part_kept) {
      EXPECT_EQ(partial_length(part()), 50'000u);
    }
  }

  stop_server();
  Recorder hooks(part());
  auto unsent = fetch(0, hooks);
  ASSERT_FALSE(unsent);
  EXPECT_TRUE(unsent.error().starts_with("send p: ")) << unsent.error();
}

// The digest compared covers the bytes kept from before the request as well as those it brought:
// a wrong byte among the kept ones is a mismatch; kept bytes that a restart writes over are not.
TEST_F(PackTransferTest, AResumedTransferHashesTheBytesItKeeps) {
  std::string kept = served_pack("p").substr(0, 5000);
  kept[4321] ^= 1;
  vo::testing::write_file(part(), kept);
  Recorder resumed(part());
  auto wrong = fetch(5000, resumed);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "mismatch p");
  EXPECT_EQ(wrong.failure().kind(), ErrorKind::kIntegrity);
  EXPECT_EQ(resumed.last_got, 195'000u);
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(pack_path(root_.path(), "p")));
  auto requests = requests_for("/packs/p.vop");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].range, "bytes=5000-");

  vo::testing::write_file(part(), kept);
  server_->clear_rules();
  server_->set_rule("/packs/p.vop", R"({"ignore_range": true})");
  Recorder restarted(part());
  auto end = fetch(5000, restarted);
  ASSERT_TRUE(end) << end.error();
  EXPECT_EQ(*end, TransferEnd::kInstalled);
  EXPECT_EQ(restarted.calls, (std::vector<std::string>{"restarted 5000", "started 0"}));
  EXPECT_EQ(local_pack("p"), served_pack("p"));
}

TEST_F(PackTransferTest, APartialFileThatHoldsThePackIsInstalledWithoutARequest) {
  vo::testing::write_file(part(), served_pack("p"));
  Recorder hooks(part());
  ASSERT_EQ(*fetch(200'000, hooks), TransferEnd::kInstalled);
  EXPECT_TRUE(requests_for("/packs/").empty());
  EXPECT_TRUE(hooks.calls.empty());
  EXPECT_EQ(local_pack("p"), served_pack("p"));
}

}  // namespace
}  // namespace vo
