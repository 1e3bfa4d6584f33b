// Peak-memory benchmark of a check: the most memory a check process holds (its peak resident set,
// VmHWM) on an installed store of 1,000,000 records in 16 shard files and 64 packs served by
// nginx on 127.0.0.1, for three checks run in turn in fresh processes:
//   unchanged  nothing to change: the packs' stamps match, no pack is read;
//   mend       one byte of one pack damaged: the pack is hashed, found damaged and repaired (its
//              records verified, the damaged one fetched by range and checked again);
//   repair     a check asked to repair with nothing damaged: every record of every pack verified.
// Each check runs in a process of its own (this program started again with --child), so that
// the measure holds nothing but the check. Prints the median peak of each and the median and
// range of the ratios mend / unchanged and repair / unchanged of the same round.
// Needs nginx (scripts/bench.sh installs it). Writes about 150 MB below $TMPDIR.
//
// Run: vo_bench_check_memory [rounds] [records]   (defaults: 5 rounds; 1000000 records)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/patcher/check_flow.h"
#include "bench/nginx.h"
#include "bench/spread.h"
#include "tests/support/release_builder.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using vo::bench::Spread;

constexpr int kPacks = 64;
constexpr std::size_t kRecordBytes = 64;

// A release of `records` small records spread over 64 packs and 16 shard files; the first byte of
// every pack is the first byte of a record.
vo::testing::ReleaseSpec release_of(std::size_t records) {
  vo::testing::ReleaseSpec spec;
  spec.gap = 0;
  for (int p = 0; p < kPacks; ++p) spec.packs.push_back({"p" + std::to_string(p), ""});
  constexpr std::size_t kShards = 16;
  spec.shards.resize(kShards);
  std::string content(kRecordBytes, '\0');
  for (std::size_t i = 0; i < records; ++i) {
    for (std::size_t b = 0; b < kRecordBytes; b += 8) {
      const std::uint64_t v = (i + 1) * 0x9E3779B97F4A7C15ull + b;
      std::memcpy(content.data() + b, &v, 8);
    }
    spec.shards[i * kShards / records].push_back(vo::testing::make_file(
        "assets/m" + std::to_string(i % 997) + "/f" + std::to_string(i) + ".png", content,
        "p" + std::to_string(i % kPacks)));
  }
  return spec;
}

// VmHWM of /proc/self/status in KiB, or -1.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The child: one check, then its peak on standard output.
int child(const char* root, const char* base, bool repair) {
  auto client = vo::net::HttpClient::create();
  if (!client) return 1;
  const vo::CheckContext ctx{nullptr, root, base, std::move(client).value(), std::nullopt};
  const auto outcome = vo::check_flow(ctx, repair);
  if (!outcome) {
    std::fprintf(stderr, "check failed: %s\n", outcome.error().c_str());
    return 1;
  }
  std::printf("%ld %llu\n", peak_kib(), static_cast<unsigned long long>(outcome->repaired));
  return 0;
}

// Runs one check in a child process; its peak in MiB, or a negative value when it failed.
double peak_of_check(const fs::path& self, const fs::path& root, const std::string& base,
                     bool repair, std::uint64_t expect_repaired) {
  const std::string command = vo::testing::shell_quote(self.string()) + " --child " +
                              vo::testing::shell_quote(root.string()) + " " + base + " " +
                              (repair ? "1" : "0");
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return -1;
  long kib = -1;
  unsigned long long repaired = 0;
  const int got = std::fscanf(out, "%ld %llu", &kib, &repaired);
  if (::pclose(out) != 0 || got != 2 || kib < 0) return -1;
  if (repaired != expect_repaired) {
    std::fprintf(stderr, "the check repaired %llu records, not %llu\n", repaired,
                 static_cast<unsigned long long>(expect_repaired));
  }
  return static_cast<double>(kib) / 1024.0;
}

// Flips the first byte of the pack: the first byte of one of its records.
void damage(const fs::path& pack) {
  const int fd = ::open(pack.c_str(), O_RDWR | O_CLOEXEC);
  unsigned char byte = 0;
  if (fd < 0 || ::pread(fd, &byte, 1, 0) != 1) std::abort();
  byte ^= 0xFF;
  if (::pwrite(fd, &byte, 1, 0) != 1) std::abort();
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0) {
    return child(argv[2], argv[3], std::strcmp(argv[4], "1") == 0);
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::size_t records =
      argc > 2 ? static_cast<std::size_t>(std::max(1000, std::atoi(argv[2]))) : 1'000'000;
  ::setenv("VO_CONTENT_DIR", "/nonexistent", 1);
  const fs::path self = fs::read_symlink("/proc/self/exe");

  vo::testing::TempDir served, work, store;
  std::printf("building and installing a release of %zu records...\n", records);
  std::fflush(stdout);
  vo::testing::build_release(release_of(records), served.path());
  const vo::bench::Nginx nginx(served.path(), work.path());
  {
    auto client = vo::net::HttpClient::create();
    const vo::CheckContext ctx{nullptr, store.path(), nginx.base(), *client, std::nullopt};
    if (auto outcome = vo::check_flow(ctx, false); !outcome) {
      std::fprintf(stderr, "install failed: %s\n", outcome.error().c_str());
      return 1;
    }
  }

  Spread unchanged, mend, repair, mend_ratio, repair_ratio;
  for (int round = 0; round < rounds; ++round) {
    const double u = peak_of_check(self, store.path(), nginx.base(), false, 0);
    damage(store / "packs" / "p3.vop");
    const double m = peak_of_check(self, store.path(), nginx.base(), false, 1);
    const double r = peak_of_check(self, store.path(), nginx.base(), true, 0);
    if (u < 0 || m < 0 || r < 0) {
      std::fprintf(stderr, "a check failed\n");
      return 1;
    }
    unchanged.add(u);
    mend.add(m);
    repair.add(r);
    mend_ratio.add(m / u);
    repair_ratio.add(r / u);
  }
  std::printf("peak resident set of a check, %zu records, %d rounds (median, range):\n", records,
              rounds);
  auto row = [](const char* label, const Spread& s) {
    std::printf("  %-50s %7.1f MiB  (%.1f-%.1f)\n", label, s.median(), s.lo(), s.hi());
  };
  row("nothing to change", unchanged);
  row("one damaged pack, mended", mend);
  row("asked to repair, nothing damaged", repair);
  std::printf("  ratio mended / nothing to change                   %.3f (%.3f-%.3f)\n",
              mend_ratio.median(), mend_ratio.lo(), mend_ratio.hi());
  std::printf("  ratio repair / nothing to change                   %.3f (%.3f-%.3f)\n",
              repair_ratio.median(), repair_ratio.lo(), repair_ratio.hi());
  return 0;
}
