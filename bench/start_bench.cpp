// Start-to-ready benchmark: the real launcher, started as a user starts it, on a content store
// with nothing to change, timed from the moment its process is started to its "patch: ready"
// line; stores of 1,000,000 and 4,000,000 records in 16 shard files against the same start on a
// store of 512 records in one. The releases (64 packs each) are served by nginx on 127.0.0.1 and
// installed by a check first; the launcher runs on a virtual display (Xvfb) with a home folder of
// its own per store, warmed by one start that is not counted. The stores are started in turn, in
// an order that rotates from round to round, so that all see the same machine; each start is
// ended (with its process group) once it is ready, after its peak resident memory (VmHWM) is
// read. Prints the median start, peak and range of each, and per round: each start against the
// small one, how the time above the small start grows from 1,000,000 to 4,000,000 records, and
// the peak memory above the small start against the catalog's text (the uncompressed shards).
// Needs nginx and Xvfb (scripts/bench.sh installs them). Writes about 1 GB below $TMPDIR and
// needs about 3 GB of memory while it builds the largest release.
//
// Run: vo_bench_start [rounds]   (default 7)
#include <stdlib.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/patcher/check_flow.h"
#include "base/file_io.h"
#include "bench/launcher_start.h"
#include "bench/nginx.h"
#include "bench/spread.h"
#include "bench/xvfb.h"
#include "tests/support/release_builder.h"
#include "tests/support/test_support.h"
#include "vopack/shard.h"

namespace {

namespace fs = std::filesystem;
using vo::bench::Spread;

constexpr int kPacks = 64;
constexpr std::size_t kRecordBytes = 64;

// A release of `records` small records spread over 64 packs and `shards` shard files.
vo::testing::ReleaseSpec release_of(std::size_t records, std::size_t shards) {
  vo::testing::ReleaseSpec spec;
  for (int p = 0; p < kPacks; ++p) spec.packs.push_back({"p" + std::to_string(p), ""});
  spec.shards.resize(shards);
  std::string content(kRecordBytes, '\0');
  for (std::size_t i = 0; i < records; ++i) {
    for (std::size_t b = 0; b < kRecordBytes; b += 8) {
      const std::uint64_t v = (i + 1) * 0x9E3779B97F4A7C15ull + b;
      std::memcpy(content.data() + b, &v, 8);
    }
    vo::testing::ReleaseFile f = vo::testing::make_file(
        "assets/m" + std::to_string(i % 997) + "/f" + std::to_string(i) + ".png", content,
        "p" + std::to_string(i % kPacks));
    spec.shards[i * shards / records].push_back(std::move(f));
  }
  return spec;
}

// One store and the launcher's folders for its starts.
struct Subject {
  const char* label;
  std::size_t records;
  fs::path root;  // the content root
  fs::path home;  // the launcher's home folder
  std::string base;
  std::uint64_t text_bytes = 0;  // the uncompressed text of its shard files
};

// The uncompressed text of the shard files of a built release.
std::uint64_t shard_text_bytes(const vo::testing::BuiltRelease& built, const fs::path& dir) {
  std::uint64_t sum = 0;
  for (const vo::vopack::ShardRef& ref : built.top.shards) {
    auto bytes = vo::read_whole_file(dir / "index" / (ref.id + ".json.gz"), std::size_t{1} << 30);
    if (!bytes) {
      std::fprintf(stderr, "shard %s: %s\n", ref.id.c_str(), bytes.error().c_str());
      std::exit(1);
    }
    auto text = vo::vopack::inflate_shard(ref.id, *bytes);
    if (!text) {
      std::fprintf(stderr, "shard %s: %s\n", ref.id.c_str(), text.error().c_str());
      std::exit(1);
    }
    sum += text->view().size();
  }
  return sum;
}

// A memory figure of process `pid` from its status file ("VmHWM:", the peak resident memory so
// far, or "VmRSS:"), in bytes; 0 when unknown.
std::uint64_t memory_of(pid_t pid, const char* field) {
  auto status = vo::read_whole_file("/proc/" + std::to_string(pid) + "/status", 1 << 20);
  if (!status) return 0;
  const std::size_t at = status->find(field);
  if (at == std::string::npos) return 0;
  return std::strtoull(status->c_str() + at + std::strlen(field), nullptr, 10) * 1024;
}

// One start: its seconds from process start to "patch: ready" (negative when it failed) and the
// launcher process's peak resident memory.
struct Start {
  double seconds = -1;
  std::uint64_t peak = 0;      // VmHWM at "patch: ready"
  std::uint64_t resident = 0;  // VmRSS then
};

// The environment of a launcher start on `s`, its patch server the subject's and its install
// folder the subject's store.
std::map<std::string, std::string> launcher_env(const Subject& s, const fs::path& runtime,
                                                const std::string& display) {
  auto env = vo::bench::launcher_environment(s.home, runtime, display);
  env["VO_PATCH_BASE"] = s.base;
  env["VO_INSTALL_DIR"] = s.root.string();
  return env;
}

// Starts the launcher on `s` and gives the seconds from its start to its "patch: ready" line and
// its peak memory, then ends its process group; negative seconds when it ended or reported an
// error first.
Start start_to_ready(const Subject& s, const std::string& display, int run) {
  const fs::path runtime = s.home / ("run" + std::to_string(run));
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  Start got;
  got.seconds = vo::bench::timed_start(
      s.label, {VO_LAUNCHER}, launcher_env(s, runtime, display), s.home,
      [&got](const std::string& text, pid_t pid) {
        if (!vo::bench::has_line(text, "patch: ready ")) return false;
        got.peak = memory_of(pid, "VmHWM:");
        got.resident = memory_of(pid, "VmRSS:");
        return true;
      },
      [](const std::string& text) { return text.find("patch: error") != std::string::npos; });
  fs::remove_all(runtime);
  return got;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  vo::testing::TempDir served, work, folders;
  std::vector<Subject> subjects = {{"512 records", 512, {}, {}, {}},
                                   {"1,000,000 records", 1'000'000, {}, {}, {}},
                                   {"4,000,000 records", 4'000'000, {}, {}, {}}};
  const vo::bench::Nginx nginx(served.path(), work.path());
  for (Subject& s : subjects) {
    const std::string name = std::to_string(s.records);
    std::printf("building and installing a release of %s...\n", s.label);
    std::fflush(stdout);
    const vo::testing::BuiltRelease built =
        vo::testing::build_release(release_of(s.records, s.records > 512 ? 16 : 1), served / name);
    s.text_bytes = shard_text_bytes(built, served / name);
    s.base = nginx.base() + "/" + name;
    s.root = folders / ("store" + name);
    s.home = folders / ("home" + name);
    fs::create_directories(s.home);
    auto client = vo::net::HttpClient::create();
    vo::CheckContext ctx{nullptr, s.root, s.base, *client, std::nullopt};
    ::setenv("VO_CONTENT_DIR", "/nonexistent", 1);
    if (auto outcome = vo::check_flow(ctx, false); !outcome) {
      std::fprintf(stderr, "install failed: %s\n", outcome.error().c_str());
      return 1;
    }
  }

  const vo::bench::Xvfb xvfb;
  if (xvfb.display().empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  int run = 0;
  for (const Subject& s : subjects) {  // warms each home folder and the page cache
    if (start_to_ready(s, xvfb.display(), run++).seconds < 0) return 1;
  }
  const std::size_t n = subjects.size();
  std::vector<Spread> times(n), peaks(n), residents(n), against_small(n);
  Spread growth, peak_over_text;
  for (int round = 0; round < rounds; ++round) {
    std::vector<Start> t(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t k = (i + static_cast<std::size_t>(round)) % n;  // rotates the order
      t[k] = start_to_ready(subjects[k], xvfb.display(), run++);
      if (t[k].seconds < 0) return 1;
      times[k].add(t[k].seconds);
      peaks[k].add(static_cast<double>(t[k].peak) / (1 << 20));
      residents[k].add(static_cast<double>(t[k].resident) / (1 << 20));
    }
    for (std::size_t k = 1; k < n; ++k) against_small[k].add(t[k].seconds / t[0].seconds);
    growth.add((t[2].seconds - t[0].seconds) / (t[1].seconds - t[0].seconds));
    peak_over_text.add(static_cast<double>(t[2].peak - t[0].peak) /
                       static_cast<double>(subjects[2].text_bytes));
  }
  std::printf(
      "start with nothing to change, process start to \"patch: ready\", %d rounds (median, "
      "range):\n",
      rounds);
  for (std::size_t i = 0; i < n; ++i) {
    std::printf(
        "  %-20s %6.3f s  (%.3f-%.3f)   peak %4.0f MiB (%.0f-%.0f), resident when ready %4.0f "
        "MiB   shard text %.0f MiB\n",
        subjects[i].label, times[i].median(), times[i].lo(), times[i].hi(), peaks[i].median(),
        peaks[i].lo(), peaks[i].hi(), residents[i].median(),
        static_cast<double>(subjects[i].text_bytes) / (1 << 20));
  }
  for (std::size_t k = 1; k < n; ++k) {
    std::printf("  ratio %s / 512 records   %.3f (%.3f-%.3f per round)\n", subjects[k].label,
                against_small[k].median(), against_small[k].lo(), against_small[k].hi());
  }
  std::printf(
      "  time above the 512-record start, 4,000,000 / 1,000,000 records (aim <= 4.5)   %.3f "
      "(%.3f-%.3f per round)\n",
      growth.median(), growth.lo(), growth.hi());
  std::printf(
      "  peak above the 512-record start at 4,000,000 records / its shard text (aim <= 1.2)   "
      "%.3f (%.3f-%.3f per round)\n",
      peak_over_text.median(), peak_over_text.lo(), peak_over_text.hi());
  return 0;
}
