// vo_release: makes a test release from a folder of plain files, with the release builder.
//
//   vo_release <plain files folder> <out folder> [--seq N] [--build B] [--packs K] [--shards S]
//              [--groups] [--map NAME=GROUP[,GROUP...]]...
//
// Rules, kept simple so that a test can predict where every file lands:
//   - Every regular file below the plain folder is one stored file, named by its path relative to
//     the folder with "/" separators; files are taken in byte order of their names.
//   - With --groups, a file under hd/<group>/ is HD content of that group and goes into the pack
//     "hd-<group>"; the groups are listed in name order. Without it hd/ is ordinary content.
//   - Every other file goes into a base pack (no group): "base" when K is 1 (the default), else
//     "base1" ... "baseK", the i-th such file (from 0) into base(i mod K + 1).
//   - The files, in name order, are cut into S shards (default 1) of nearly equal counts, the
//     longer ones first; never more shards than files, and at least one.
//   - With --map, the manifest's maps name the map NAME's groups (for the content server, which
//     serves that map's documents without their HD entries while a group is missing).
//   - seq defaults to 1, build to "b1"; the file "oyna" (the game page) has kind "page", every
//     other file kind "u"; no stamp and no fallback copy.
// The out folder gets latest.json, manifest.json(.sig), index/<id>.json.gz and packs/<name>.vop:
// packs enciphered with the build's deployment secret, the manifest signed with its demo key.
//
//   vo_release --update-document <launcher file> <document file> --version V --url URL
//              [--key <update secret key file>] [--platform P]
//
// Offers a built launcher as an update: writes the update document (version, url, sha256, size,
// signature; see app/update/update_document.h) for the file, signed with the update secret key
// (default: the demo deployment's) under the trusted comment "velmo-launcher V P", which binds
// the signature to the version and the platform P (default: this machine's, e.g.
// "linux-x86_64"). The publisher then serves the file at URL and the document at the update
// endpoint.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "app/update/update_document.h"
#include "app/update/updater_config.h"
#include "base/text.h"
#include "tests/support/release_builder.h"
#include "tests/support/test_support.h"
#include "vopack/crypto.h"

namespace fs = std::filesystem;
using vo::testing::ReleaseFile;
using vo::testing::ReleaseSpec;

namespace {

struct Options {
  fs::path plain;
  fs::path out;
  std::uint64_t seq = 1;
  std::string build = "b1";
  std::uint64_t packs = 1;
  std::uint64_t shards = 1;
  bool groups = false;
  std::map<std::string, std::vector<std::string>> maps;
};

constexpr const char* kUsage =
    "usage: vo_release <plain files folder> <out folder> [--seq N] [--build B] [--packs K] "
    "[--shards S] [--groups] [--map NAME=GROUP[,GROUP...]]...\n"
    "       vo_release --update-document <launcher file> <document file> --version V --url URL "
    "[--key FILE] [--platform P]\n";

std::uint64_t positive(const std::string& flag, const std::string& text, bool allow_zero) {
  std::size_t used = 0;
  std::uint64_t v = 0;
  try {
    v = std::stoull(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || text[0] == '-' || (!allow_zero && v == 0)) {
    throw std::invalid_argument(flag + " wants a number" + (allow_zero ? "" : " above 0"));
  }
  return v;
}

Options parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> places;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " wants a value");
      return argv[++i];
    };
    if (a == "--seq") {
      o.seq = positive(a, value(), true);
    } else if (a == "--build") {
      o.build = value();
    } else if (a == "--packs") {
      o.packs = positive(a, value(), false);
    } else if (a == "--shards") {
      o.shards = positive(a, value(), false);
    } else if (a == "--groups") {
      o.groups = true;
    } else if (a == "--map") {
      const std::string v = value();
      const std::size_t eq = v.find('=');
      if (eq == std::string::npos || eq + 1 == v.size()) {
        throw std::invalid_argument("--map wants NAME=GROUP[,GROUP...]");
      }
      std::vector<std::string>& groups = o.maps[v.substr(0, eq)];
      for (std::size_t at = eq + 1; at <= v.size();) {
        const std::size_t comma = std::min(v.find(',', at), v.size());
        groups.push_back(v.substr(at, comma - at));
        at = comma + 1;
      }
    } else if (a.rfind("--", 0) == 0) {
      throw std::invalid_argument("unknown option " + a);
    } else {
      places.push_back(a);
    }
  }
  if (places.size() != 2) throw std::invalid_argument("wants two folders");
  o.plain = places[0];
  o.out = places[1];
  return o;
}

// The files below `plain` as (name, content), in name order.
std::vector<std::pair<std::string, std::string>> plain_files(const fs::path& plain) {
  if (!fs::is_directory(plain)) throw std::runtime_error("not a folder: " + plain.string());
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& e : fs::recursive_directory_iterator(plain)) {
    if (!e.is_regular_file()) continue;
    files.emplace_back(fs::relative(e.path(), plain).generic_string(),
                       vo::testing::read_file(e.path()));
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The group of an HD file ("hd/<group>/..."), or "" for base content.
std::string group_of(const std::string& name) {
  if (name.rfind("hd/", 0) != 0) return "";
  const std::size_t slash = name.find('/', 3);
  return slash == std::string::npos || slash == 3 ? "" : name.substr(3, slash - 3);
}

ReleaseSpec make_spec(const Options& o) {
  ReleaseSpec spec;
  spec.seq = o.seq;
  spec.build = o.build;
  spec.maps = o.maps;
  for (std::uint64_t k = 1; k <= o.packs; ++k) {
    spec.packs.push_back({o.packs == 1 ? "base" : "base" + std::to_string(k), ""});
  }
  const auto files = plain_files(o.plain);
  std::vector<ReleaseFile> all;
  std::uint64_t base_count = 0;
  for (const auto& [name, content] : files) {
    ReleaseFile f;
    f.name = name;
    f.content = content;
    if (name == "oyna") f.kind = "page";
    const std::string group = o.groups ? group_of(name) : "";
    if (group.empty()) {
      f.pack = spec.packs[base_count++ % o.packs].name;
    } else {
      f.pack = "hd-" + group;
      if (std::find(spec.groups.begin(), spec.groups.end(), group) == spec.groups.end()) {
        spec.groups.push_back(group);
        spec.packs.push_back({f.pack, group});
      }
    }
    all.push_back(std::move(f));
  }
  std::sort(spec.groups.begin(), spec.groups.end());
  const std::size_t shards = std::max<std::size_t>(1, std::min<std::size_t>(o.shards, all.size()));
  spec.shards.resize(shards);
  for (std::size_t s = 0, next = 0; s < shards; ++s) {
    const std::size_t count = all.size() / shards + (s < all.size() % shards ? 1 : 0);
    for (std::size_t i = 0; i < count; ++i) spec.shards[s].push_back(std::move(all[next++]));
  }
  return spec;
}

struct UpdateOptions {
  fs::path launcher;
  fs::path document;
  std::string version;
  std::string url;
  fs::path key = VO_UPDATE_SECRET_KEY_FILE;
  std::string platform =
      vo::format("{}-{}", vo::update::update_target(), vo::update::update_arch());
};

UpdateOptions parse_update(int argc, char** argv) {
  UpdateOptions o;
  std::vector<std::string> places;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " wants a value");
      return argv[++i];
    };
    if (a == "--version") {
      o.version = value();
    } else if (a == "--url") {
      o.url = value();
    } else if (a == "--key") {
      o.key = value();
    } else if (a == "--platform") {
      o.platform = value();
    } else if (a.rfind("--", 0) == 0) {
      throw std::invalid_argument("unknown option " + a);
    } else {
      places.push_back(a);
    }
  }
  if (places.size() != 2) throw std::invalid_argument("wants the launcher file and the document");
  if (o.version.empty() || o.url.empty()) throw std::invalid_argument("wants --version and --url");
  if (o.key.empty()) throw std::invalid_argument("no update secret key: give --key");
  o.launcher = places[0];
  o.document = places[1];
  return o;
}

// The minisign signature file text of `file`, made by the key tool with the secret key `key`.
std::string sign_file(const fs::path& key, const fs::path& file, const std::string& comment) {
  vo::testing::TempDir dir;
  const fs::path sig = dir / "file.minisig";
  const std::string command =
      vo::testing::shell_quote(VO_KEYTOOL) + " sign " + vo::testing::shell_quote(key.string()) +
      " " + vo::testing::shell_quote(file.string()) + " " + vo::testing::shell_quote(sig.string()) +
      " --trusted-comment " + vo::testing::shell_quote(comment);
  if (vo::testing::run(command) != 0) throw std::runtime_error("signing failed: " + command);
  return vo::testing::read_file(sig);
}

void write_update_document(const UpdateOptions& o) {
  const std::string bytes = vo::testing::read_file(o.launcher);
  const std::string sha256 =
      vo::hex_digits(vo::vopack::crypto::sha256(vo::vopack::crypto::as_bytes(bytes)));
  const std::string signature =
      sign_file(o.key, o.launcher, vo::update::signed_comment(o.version, o.platform));
  std::string doc = "{\"version\":";
  vo::append_json_string(doc, o.version);
  doc += ",\"url\":";
  vo::append_json_string(doc, o.url);
  doc +=
      ",\"sha256\":\"" + sha256 + "\",\"size\":" + std::to_string(bytes.size()) + ",\"signature\":";
  vo::append_json_string(doc, signature);
  doc += "}\n";
  vo::testing::write_file(o.document, doc);
  std::cout << "update " << o.version << " " << bytes.size() << " " << sha256 << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--update-document") {
    UpdateOptions update;
    try {
      update = parse_update(argc, argv);
    } catch (const std::exception& e) {
      std::cerr << "vo_release: " << e.what() << "\n" << kUsage;
      return 2;
    }
    try {
      write_update_document(update);
    } catch (const std::exception& e) {
      std::cerr << "vo_release: " << e.what() << "\n";
      return 1;
    }
    return 0;
  }
  Options options;
  try {
    options = parse(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "vo_release: " << e.what() << "\n" << kUsage;
    return 2;
  }
  try {
    const auto built = vo::testing::build_release(make_spec(options), options.out);
    for (const auto& [name, info] : built.top.packs) {
      std::cout << "pack " << name << " " << info.size << " " << info.sha256
                << (info.group.empty() ? "" : " group " + info.group) << "\n";
    }
    for (const auto& shard : built.top.shards) {
      std::cout << "shard " << shard.id << " " << shard.count << "\n";
    }
    std::cout << "seq " << built.top.seq << " build " << built.top.build << "\n";
  } catch (const std::exception& e) {
    std::cerr << "vo_release: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
