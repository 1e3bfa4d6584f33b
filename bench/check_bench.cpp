// Whole-check benchmark against well-known tools, in one run on this machine:
//   1. a fresh-install check of a release of about 2 GiB in 64 packs served by nginx on 127.0.0.1,
//      against fetching the same pack files with the curl command and hashing them with sha256sum;
//   2. parallel verification of every stored file of the installed store (the repair's check),
//      against sha256sum of every pack file run on all cores (xargs -P).
// Prints the times and their ratios. Needs nginx, curl and sha256sum on PATH (scripts/bench.sh
// installs them). Writes about 6 GiB below $TMPDIR.
//
// Run: vo_bench_check [pack count] [MiB per pack]   (defaults: 64 and 32)
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "app/patcher/check_flow.h"
#include "app/store/state_files.h"
#include "app/store/store.h"
#include "tests/support/release_builder.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// nginx serving `root` on 127.0.0.1:port until the object goes.
class Nginx {
 public:
  Nginx(const fs::path& root, const fs::path& work, int port) {
    vo::testing::write_file(work / "nginx.conf",
                            "worker_processes 4; daemon off; pid " + (work / "nginx.pid").string() +
                                ";\n"
                                "error_log " +
                                (work / "error.log").string() +
                                ";\n"
                                "events { worker_connections 256; }\n"
                                "http { access_log off; sendfile on; tcp_nopush on;\n"
                                "  client_body_temp_path " +
                                (work / "tmp").string() +
                                ";\n"
                                "  proxy_temp_path " +
                                (work / "tmp").string() +
                                ";\n"
                                "  fastcgi_temp_path " +
                                (work / "tmp").string() +
                                ";\n"
                                "  uwsgi_temp_path " +
                                (work / "tmp").string() +
                                ";\n"
                                "  scgi_temp_path " +
                                (work / "tmp").string() +
                                ";\n"
                                "  server { listen 127.0.0.1:" +
                                std::to_string(port) + "; root " + root.string() + "; } }\n");
    fs::create_directories(work / "tmp");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("nginx", "nginx", "-c", (work / "nginx.conf").c_str(), "-p", work.c_str(),
               static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ~Nginx() {
    ::kill(pid_, SIGQUIT);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

vo::testing::ReleaseSpec big_release(int packs, std::size_t mib_per_pack) {
  vo::testing::ReleaseSpec spec;
  spec.gap = 0;
  std::mt19937_64 rng(42);
  constexpr std::size_t kRecord = 4 << 20;
  std::vector<vo::testing::ReleaseFile> files;
  for (int p = 0; p < packs; ++p) {
    std::string pack = "p";
    pack += std::to_string(p);
    spec.packs.push_back({pack, ""});
    for (std::size_t r = 0; r < (mib_per_pack << 20) / kRecord; ++r) {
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

int run(const std::string& command) {
  return vo::testing::run(command);
}

}  // namespace

int main(int argc, char** argv) {
  const int packs = argc > 1 ? std::atoi(argv[1]) : 64;
  const std::size_t mib = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 32;
  vo::testing::TempDir release, root, fetched, work;
  std::printf("building a release of %d packs of %zu MiB...\n", packs, mib);
  const auto built = vo::testing::build_release(big_release(packs, mib), release.path());
  const int port = free_port();
  Nginx nginx(release.path(), work.path(), port);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ::setenv("VO_CONTENT_DIR", "/nonexistent", 1);
  run("sync");

  // 1. A fresh install through the check, against curl + sha256sum of the same packs.
  auto start = Clock::now();
  {
    auto client = vo::net::HttpClient::create();
    vo::CheckContext ctx{nullptr, root.path(), base, *client, std::nullopt};
    auto outcome = vo::check_flow(ctx, false);
    if (!outcome) {
      std::fprintf(stderr, "check failed: %s\n", outcome.error().c_str());
      return 1;
    }
  }
  const double check_s = seconds_since(start);

  // The peer fetches and hashes each pack the same way, once flushing each file to the device as
  // the check does, once without.
  auto fetch_all = [&](bool flush) {
    const auto t = Clock::now();
    for (const auto& [name, info] : built.top.packs) {
      const std::string file = vo::testing::shell_quote((fetched / (name + ".vop")).string());
      run("curl -s -o " + file + " " + base + "/packs/" + name + ".vop && sha256sum " + file +
          " >/dev/null" + (flush ? " && sync -d " + file : ""));
    }
    return seconds_since(t);
  };
  const double curl_s = fetch_all(true);
  const double curl_noflush_s = fetch_all(false);

  // 2. Parallel verification of every stored file, against sha256sum on all cores.
  auto catalog = vo::load_catalog(root.path(), built.top);
  const auto store = vo::open_store(root.path(), std::move(catalog).value());
  double verify_s = 1e9, sha_s = 1e9;
  for (int round = 0; round < 2; ++round) {  // the second round runs from a warm page cache
    start = Clock::now();
    std::atomic<int> bad{0};
    const auto& recs = store->catalog().recs;
    tbb::parallel_for(std::size_t{0}, recs.size(), [&](std::size_t i) {
      if (!store->verify_file(recs[i])) ++bad;
    });
    verify_s = std::min(verify_s, seconds_since(start));
    if (bad) std::fprintf(stderr, "%d records failed\n", bad.load());
    start = Clock::now();
    run("ls " + vo::testing::shell_quote((root / "packs").string()) +
        "/*.vop | xargs -P $(nproc) -n 1 sha256sum >/dev/null");
    sha_s = std::min(sha_s, seconds_since(start));
  }

  const double gib = static_cast<double>(packs * mib) / 1024.0;
  std::printf("fresh install of %.2f GiB in %d packs from nginx:\n", gib, packs);
  std::printf("  check_flow                    %7.2f s\n", check_s);
  std::printf("  curl -o + sha256sum + sync    %7.2f s\n", curl_s);
  std::printf("  ratio check / curl+sha256sum  %7.3f\n", check_s / curl_s);
  std::printf("  curl -o + sha256sum, no flush %7.2f s\n", curl_noflush_s);
  std::printf("  ratio check / that            %7.3f\n", check_s / curl_noflush_s);
  std::printf("parallel verification of every stored file (%zu records), warm cache:\n",
              store->catalog().recs.size());
  std::printf("  verify_file on the worker pool %7.2f s\n", verify_s);
  std::printf("  sha256sum on all cores         %7.2f s\n", sha_s);
  std::printf("  ratio verify / sha256sum       %7.3f\n", verify_s / sha_s);
  return 0;
}
