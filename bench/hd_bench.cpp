// The HD downloader's rate limit in real time: one pack of 5,000,000 bytes fetched from the fake
// patch server on 127.0.0.1 at Hd::rate 1,000,000 bytes per second, against the same pack without
// a limit (the unavoidable work). Prints the time the server's log gives for the reply, the
// downloader's own time and the ratio to the allowance of 5 s; exits with 3 when the reply took
// less than 4.5 s or more than 6 s.
//
// Loopback sockets buffer megabytes (TCP autotuning), enough to hide most of a 5 MB reply from
// the server's view of time. Where it can (root, unshare), the benchmark therefore runs itself in
// a private network namespace whose TCP buffers are capped at 64 KiB, so that the server's log
// follows the client's pace; elsewhere it runs in place and says so.
//
// Run: vo_bench_hd
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/hd/hd.h"
#include "app/store/store.h"
#include "app/store/store_layout.h"
#include "tests/support/fake_server.h"
#include "tests/support/release_builder.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kPackBytes = 5'000'000;
constexpr std::uint64_t kRate = 1'000'000;
constexpr int kOutsideBand = 3;
constexpr const char* kInsideNamespace = "VO_HD_BENCH_NETNS";

struct Timing {
  double reply = 0;  // the server's log: from the request to the end of the reply
  double run = 0;    // hd_thread from start to end
};

// Fetches the release's one pack into an empty store below `root` at `rate`.
Timing fetch(const vo::testing::BuiltRelease& built, const fs::path& release, std::uint64_t rate) {
  vo::testing::TempDir root;
  fs::create_directories(root / "packs");
  fs::create_directories(root / "state");
  fs::copy(release / "index", root / "state" / "index", fs::copy_options::recursive);
  auto catalog = vo::load_catalog(root.path(), built.top);
  if (!catalog) throw std::runtime_error(catalog.error());

  vo::testing::FakePatchServer server(release);
  auto hd = std::make_shared<vo::Hd>(rate);
  hd->target =
      vo::Hd::Target{vo::open_store(root.path(), std::move(catalog).value()), server.base_url()};
  hd->running = true;
  vo::HdContext ctx{nullptr, vo::net::HttpClient::create().value(), hd, &vo::system_seams(),
                    vo::StopSignal()};
  const auto start = Clock::now();
  vo::hd_thread(ctx);
  Timing t;
  t.run = std::chrono::duration<double>(Clock::now() - start).count();
  for (const auto& r : server.log()) {
    if (r.path == "/packs/a.vop") t.reply = r.duration;
  }
  if (vo::testing::read_file(vo::pack_path(root.path(), "a")) !=
      vo::testing::read_file(release / "packs" / "a.vop")) {
    throw std::runtime_error("the pack did not arrive whole");
  }
  return t;
}

// Runs this program again in a private network namespace with small TCP buffers; none when that
// namespace cannot be made (the child's status otherwise).
std::optional<int> run_in_small_buffers() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const std::string inside =
      "ip link set lo up && sysctl -q -w net.ipv4.tcp_rmem='4096 65536 65536' "
      "net.ipv4.tcp_wmem='4096 65536 65536' && " +
      std::string(kInsideNamespace) + "=1 exec " + vo::testing::shell_quote(self.string());
  const int status =
      vo::testing::run("unshare --net sh -c " + vo::testing::shell_quote(inside) + " 2>&1");
  if (status == 0 || status == kOutsideBand) return status;
  return std::nullopt;
}

}  // namespace

int main() {
  if (std::getenv(kInsideNamespace) == nullptr) {
    if (auto status = run_in_small_buffers()) return *status;
    std::printf("no private network namespace: measured with this machine's socket buffers\n");
  }
  vo::testing::TempDir release;
  vo::testing::ReleaseSpec spec;
  spec.gap = 0;
  spec.groups = {"g"};
  spec.packs = {{"a", "g"}};
  vo::testing::ReleaseFile file;
  file.name = "hd/a";
  file.content = std::string(kPackBytes, 'h');
  file.pack = "a";
  spec.shards = {{file}};
  const auto built = vo::testing::build_release(spec, release.path());

  const Timing free_run = fetch(built, release.path(), 0);
  const Timing limited = fetch(built, release.path(), kRate);
  const double allowance = static_cast<double>(kPackBytes) / static_cast<double>(kRate);

  std::printf("hd pack of %llu bytes from 127.0.0.1\n",
              static_cast<unsigned long long>(kPackBytes));
  std::printf("  no limit:            reply %.3f s, downloader %.3f s\n", free_run.reply,
              free_run.run);
  std::printf("  limit %llu B/s:  reply %.3f s, downloader %.3f s\n",
              static_cast<unsigned long long>(kRate), limited.reply, limited.run);
  std::printf("  allowance %.3f s: reply / allowance = %.3f, effective rate %.0f B/s\n", allowance,
              limited.reply / allowance, static_cast<double>(kPackBytes) / limited.reply);
  const bool within = limited.reply >= 4.5 && limited.reply <= 6.0;
  std::printf("  %s (band 4.5 to 6 s)\n", within ? "within" : "OUTSIDE");
  return within ? 0 : kOutsideBand;
}
