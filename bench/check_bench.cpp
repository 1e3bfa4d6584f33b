// Whole-check benchmark against well-known tools, in one run on this machine. For releases of
// 0.5, 1 and 2 GiB in packs of 32 MiB, served by nginx on 127.0.0.1 (every file below $TMPDIR;
// scripts/bench.sh puts it on tmpfs), each round times, one after another, on the same server and
// the same pack files:
//   check   a fresh install through check_flow: one pack at a time, brought in, hashed, flushed;
//   serial  the same order with the usual tools: curl -o, openssl dgst -sha256 and sync -d of
//           each pack, one pack after another;
//   floor   the unavoidable work of that order: max(a raw transfer of every pack over one
//           connection into its file, in writes of 1 MiB (raw_transfer.h), one SHA-256 pass over
//           as many bytes in memory on one core) plus the flush of every file; the same transfer
//           by one curl process is timed beside it;
//   wget2   wget2 with 8 threads, then openssl dgst -sha256 under xargs -P<cores>, then sync -d;
//   aria2c  aria2c -j8 checking each pack's SHA-256 itself (--checksum), then sync -d.
// Prints for each size the median time of each and of the ratios check / peer of the same round,
// with their range over the rounds, then how the check's time grows with the size. After the
// largest size it also times parallel verification of every stored file (the repair's check)
// against openssl dgst -sha256 on all cores.
// Needs nginx, curl, openssl, wget2 and aria2c on PATH (scripts/bench.sh installs them).
// Writes up to 4 GiB below $TMPDIR at a time (a release and one copy of it).
//
// Run: vo_bench_check [rounds] [pack counts...]   (defaults: 3 rounds; 16 32 64 packs)
#include <fcntl.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/patcher/check_context.h"
#include "app/patcher/check_flow.h"
#include "app/store/store.h"
#include "bench/nginx.h"
#include "bench/raw_transfer.h"
#include "bench/spread.h"
#include "tests/support/release_builder.h"
#include "tests/support/test_support.h"
#include "vopack/crypto.h"

namespace {

namespace fs = std::filesystem;
using vo::bench::Spread;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMibPerPack = 32;

// Where the floor's SHA-256 pass leaves a byte of each digest, so that no pass can be left out.
volatile std::uint8_t digest_sink = 0;

double timed(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

vo::testing::ReleaseSpec big_release(int packs) {
  vo::testing::ReleaseSpec spec;
  spec.gap = 0;
  std::mt19937_64 rng(42);
  constexpr std::size_t kRecord = 4 << 20;
  std::vector<vo::testing::ReleaseFile> files;
  for (int p = 0; p < packs; ++p) {
    std::string pack = "p";
    pack += std::to_string(p);
    spec.packs.push_back({pack, ""});
    for (std::size_t r = 0; r < (kMibPerPack << 20) / kRecord; ++r) {
      vo::testing::ReleaseFile f;
      f.name = pack + "/r" + std::to_string(r);
      f.pack = pack;
      f.content.resize(kRecord);
      for (std::size_t i = 0; i < kRecord; i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(f.content.data() + i, &v, 8);
      }
      files.push_back(std::move(f));
    }
  }
  spec.shards = {std::move(files)};
  return spec;
}

std::string q(const fs::path& path) {
  return vo::testing::shell_quote(path.string());
}

// Runs `command` through the shell; a failure is told (the times of that round then mean little).
void run(const std::string& command) {
  if (const int status = vo::testing::run(command); status != 0) {
    std::fprintf(stderr, "status %d: %s\n", status, command.substr(0, 120).c_str());
  }
}

// Empties `dir` (a peer's download folder).
void clear(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
}

// Tells when `dir` does not hold every pack of `top` at its size.
void expect_packs(const fs::path& dir, const vo::vopack::Top& top, const char* who) {
  for (const auto& [name, info] : top.packs) {
    std::error_code ec;
    if (fs::file_size(dir / (name + ".vop"), ec) != info.size || ec) {
      std::fprintf(stderr, "%s: %s.vop missing or short\n", who, name.c_str());
      return;
    }
  }
}

// The times of one round, in seconds.
struct Round {
  double check = 0;
  double serial = 0;
  double transfer = 0, sha = 0, flush = 0;  // the floor's parts
  double curl = 0;                          // the floor's transfer by one curl process
  double wget2 = 0;
  double aria2 = 0;
  double floor() const { return std::max(transfer, sha) + flush; }
};

// The median and range of `field` over the rounds, and those of check / field per round.
void print_row(const std::vector<Round>& rounds, const char* label,
               const std::function<double(const Round&)>& field) {
  Spread time, ratio;
  for (const Round& r : rounds) {
    time.add(field(r));
    ratio.add(r.check / field(r));
  }
  std::printf("  %-46s %6.2f s  (%.2f-%.2f)   check / it %.3f (%.3f-%.3f)\n", label, time.median(),
              time.lo(), time.hi(), ratio.median(), ratio.lo(), ratio.hi());
}

// Parallel verification of every stored file of the store at `root`, against openssl dgst -sha256
// of every pack file on all cores; the faster of two rounds each (the second runs from a warm
// cache).
void verification(const fs::path& root, const vo::vopack::Top& top, unsigned cores) {
  auto catalog = vo::load_catalog(root, top);
  const auto store = vo::open_store(root, std::move(catalog).value());
  double verify_s = 1e300, sha_s = 1e300;
  for (int round = 0; round < 2; ++round) {
    std::atomic<int> bad{0};
    const auto& recs = store->catalog().recs;
    verify_s = std::min(verify_s, timed([&] {
                          tbb::parallel_for(std::size_t{0}, recs.size(), [&](std::size_t i) {
                            if (!store->verify_file(recs[i])) ++bad;
                          });
                        }));
    if (bad) std::fprintf(stderr, "%d records failed\n", bad.load());
    sha_s = std::min(sha_s, timed([&] {
                       run("ls " + q(root / "packs") + "/*.vop | xargs -P " +
                           std::to_string(cores) + " -n 1 openssl dgst -sha256 >/dev/null");
                     }));
  }
  std::printf("parallel verification of every stored file (%zu records), warm cache:\n",
              store->catalog().recs.size());
  std::printf("  verify_file on the worker pool    %7.2f s\n", verify_s);
  std::printf("  openssl dgst -sha256 on all cores %7.2f s\n", sha_s);
  std::printf("  ratio verify / openssl dgst       %7.3f\n", verify_s / sha_s);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::max(1, std::atoi(argv[i])));
  if (sizes.empty()) sizes = {16, 32, 64};
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::string jobs = std::to_string(cores);
  ::setenv("VO_CONTENT_DIR", "/nonexistent", 1);

  struct Scale {
    double gib, check, floor;
  };
  std::vector<Scale> scaling;
  for (std::size_t s = 0; s < sizes.size(); ++s) {
    const int packs = sizes[s];
    const double gib = static_cast<double>(packs) * kMibPerPack / 1024.0;
    vo::testing::TempDir release, work, fetched;
    std::printf("building a release of %d packs of %zu MiB...\n", packs, kMibPerPack);
    std::fflush(stdout);
    const auto built = vo::testing::build_release(big_release(packs), release.path());
    const vo::bench::Nginx nginx(release.path(), work.path());
    const std::string base = nginx.base();

    std::string urls, curl_all, aria2_input;
    std::vector<fs::path> files;
    for (const auto& [name, info] : built.top.packs) {
      const std::string url = base + "/packs/" + name + ".vop";
      const fs::path file = fetched / (name + ".vop");
      urls += " " + url;
      curl_all += " " + url + " -o " + q(file);
      aria2_input += url + "\n  out=" + name + ".vop\n  checksum=sha-256=" + info.sha256 + "\n";
      files.push_back(file);
    }
    vo::testing::write_file(work / "aria2.txt", aria2_input);
    const std::string sync_all = "sync -d " + q(fetched.path()) + "/*.vop";
    // The SHA-256 pass of the floor hashes the first pack's stored bytes once per pack.
    const std::string sample = vo::testing::read_file(release / "packs" / "p0.vop");
    run("sync");

    std::vector<Round> results;
    for (int round = 0; round < rounds; ++round) {
      Round r;
      // The check, from an empty content root.
      auto root = std::make_unique<vo::testing::TempDir>();
      r.check = timed([&] {
        auto client = vo::net::HttpClient::create();
        vo::CheckContext ctx{nullptr, root->path(), base, *client, std::nullopt};
        if (auto outcome = vo::check_flow(ctx, false); !outcome) {
          std::fprintf(stderr, "check failed: %s\n", outcome.error().c_str());
          std::exit(1);
        }
      });
      if (s + 1 == sizes.size() && round + 1 == rounds) {
        verification(root->path(), built.top, cores);
      }
      root.reset();

      clear(fetched.path());
      r.serial = timed([&] {
        for (const auto& [name, info] : built.top.packs) {
          const std::string file = q(fetched / (name + ".vop"));
          run("curl -s -o " + file + " " + base + "/packs/" + name + ".vop && openssl dgst " +
              "-sha256 " + file + " >/dev/null && sync -d " + file);
        }
      });
      expect_packs(fetched.path(), built.top, "serial");

      clear(fetched.path());
      r.curl = timed([&] { run("curl -s" + curl_all); });
      expect_packs(fetched.path(), built.top, "curl");

      clear(fetched.path());
      r.transfer = timed([&] {
        vo::bench::RawTransfer raw(nginx.port());
        for (const auto& [name, info] : built.top.packs) {
          if (!raw.fetch("/packs/" + name + ".vop", fetched / (name + ".vop"))) {
            std::fprintf(stderr, "raw transfer of %s failed\n", name.c_str());
          }
        }
      });
      expect_packs(fetched.path(), built.top, "raw transfer");
      r.flush = timed([&] {
        for (const fs::path& file : files) {
          const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0 || ::fsync(fd) != 0)
            std::fprintf(stderr, "flush of %s failed\n", file.c_str());
          if (fd >= 0) ::close(fd);
        }
      });
      r.sha = timed([&] {
        for (int p = 0; p < packs; ++p) {
          const auto digest = vo::vopack::crypto::sha256(vo::vopack::crypto::as_bytes(sample));
          digest_sink = static_cast<std::uint8_t>(digest_sink ^ digest[0]);
        }
      });

      clear(fetched.path());
      r.wget2 = timed([&] {
        run("wget2 -q --no-config --progress=none --max-threads=8 -P " + q(fetched.path()) + urls);
        run("ls " + q(fetched.path()) + "/*.vop | xargs -P " + jobs +
            " -n 1 openssl dgst -sha256 >/dev/null");
        run(sync_all);
      });
      expect_packs(fetched.path(), built.top, "wget2");

      clear(fetched.path());
      r.aria2 = timed([&] {
        run("aria2c -q -j8 --file-allocation=none --allow-overwrite=true "
            "--auto-file-renaming=false --summary-interval=0 -d " +
            q(fetched.path()) + " -i " + q(work / "aria2.txt"));
        run(sync_all);
      });
      expect_packs(fetched.path(), built.top, "aria2c");
      clear(fetched.path());
      results.push_back(r);
    }

    Spread check, floor, transfer, sha, flush, curl;
    for (const Round& r : results) {
      check.add(r.check);
      floor.add(r.floor());
      transfer.add(r.transfer);
      curl.add(r.curl);
      sha.add(r.sha);
      flush.add(r.flush);
    }
    std::printf("fresh install of %.2f GiB in %d packs from nginx, %d rounds (median, range):\n",
                gib, packs, rounds);
    std::printf("  %-46s %6.2f s  (%.2f-%.2f)   %.2f GiB/s\n", "check_flow, one pack at a time",
                check.median(), check.lo(), check.hi(), gib / check.median());
    print_row(results, "serial curl + openssl dgst -sha256 + sync -d",
              [](const Round& r) { return r.serial; });
    print_row(results, "floor max(raw transfer, SHA-256) + flush",
              [](const Round& r) { return r.floor(); });
    std::printf(
        "    (floor's parts, median: raw transfer %.2f s, SHA-256 pass %.2f s, flush %.3f s;\n"
        "     the same transfer by one curl process %.2f s)\n",
        transfer.median(), sha.median(), flush.median(), curl.median());
    print_row(results, ("wget2 x8 + openssl dgst -sha256 -P" + jobs + " + sync -d").c_str(),
              [](const Round& r) { return r.wget2; });
    print_row(results, "aria2c -j8 --checksum=sha-256 + sync -d",
              [](const Round& r) { return r.aria2; });
    std::fflush(stdout);
    scaling.push_back({gib, check.median(), floor.median()});
  }

  std::printf("how the check grows (median of each size):\n");
  std::printf("  %8s %9s %9s %13s\n", "GiB", "check s", "s / GiB", "check / floor");
  for (const Scale& sc : scaling) {
    std::printf("  %8.2f %9.2f %9.2f %13.3f\n", sc.gib, sc.check, sc.check / sc.gib,
                sc.check / sc.floor);
  }
  return 0;
}
