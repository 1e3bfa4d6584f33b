/*
 * Runs the updater against a local patch server. The fixture lays down an old launcher, serves a
 * newer file and has the release tool write its update document; the tests then alter the
 * document, the settings or the server's replies and call check(), whose Update goes on to
 * download_and_install(). Failed installs are judged by their error text and by the launcher and
 * its folder being unchanged. Server rules, the log and the published document last for a whole
 * test, so the tables of cases restore what they depend on before each row.
 */
#include "app/update/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/update/install.h"
#include "base/text.h"
#include "deploy/deployment.h"
#include "tests/support/fake_server.h"
#include "tests/support/release_builder.h"
#include "tests/support/test_support.h"
#include "tools/keytool/testing.h"
#include "vopack/crypto.h"

namespace vo::update {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vo::testing::read_file;
using vo::testing::shell_quote;
using vo::testing::TempDir;
using vo::testing::write_file;

// Relative to the server's root. The server's rules and log name the same file with a leading
// slash, which the tests add themselves.
constexpr const char* kFilePath = "files/velmo-launcher-9.9.9";

// The files of a folder, by name.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  // directory_iterator promises no order, so the names are sorted to compare equal to a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

// `got` is `want`, or starts with it when `want` ends in "..." (the rest is the system's wording).
void expect_error(const std::string& got, const std::string& want, const char* name) {
  if (want.ends_with("...")) {
    // Dropping three characters leaves the text before the dots: a want of "port 9..." accepts
    // whatever follows "port 9".
    EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 3))) << name << ": " << got;
  } else {
    EXPECT_EQ(got, want) << name;
  }
}

// This machine's platform as the update endpoint names it.
std::string platform() {
  return vo::format("{}-{}", update_target(), update_arch());
}

// A running launcher at bin/velmo-launcher and an update server with a newer one.
class UpdaterTest : public ::testing::Test {
 public:
  // The steps depend on each other: the served file must exist before publish() has the tool read
  // it, and the server must be running because the document holds its URL. The initialisers build
  // their paths from dir_, which is therefore declared ahead of them.
  UpdaterTest()
      : exe_(dir_ / "bin" / "velmo-launcher"),
        srv_(dir_ / "srv"),
        doc_path_("desktop/launcher/linux-" + update_arch() + ".json"),
        new_bytes_(vo::testing::pattern_bytes(300 * 1024, 7)) {
    write_file(exe_, kOldBytes);
    // 0751 differs from the 0644 or 0755 that a new file gets under a usual umask, so finding it
    // again after an install shows that the mode was carried over.
    fs::permissions(exe_, fs::perms(0751));
    write_file(srv_ / kFilePath, new_bytes_);
    server_ = std::make_unique<vo::testing::FakePatchServer>(srv_);
    publish("9.9.9");
  }

  // Writes the update document for the served file with the release tool.
  void publish(const std::string& version, const fs::path& key = VO_UPDATE_SECRET_KEY_FILE,
               const std::string& platform = "") {
    // Every argument that varies is shell-quoted, since the command goes through a shell. An empty
    // platform leaves the option out, and the tool then names the platform itself. Only standard
    // output is discarded, so the tool's error messages still show up in the test's output.
    const std::string command =
        shell_quote(VO_RELEASE_TOOL) + " --update-document " +
        shell_quote((srv_ / kFilePath).string()) + " " + shell_quote((srv_ / doc_path_).string()) +
        " --version " + shell_quote(version) + " --url " + shell_quote(server_->url(kFilePath)) +
        " --key " + shell_quote(key.string()) +
        (platform.empty() ? "" : " --platform " + shell_quote(platform)) + " >/dev/null";
    // A fatal assertion leaves only the function it stands in: when the tool fails, the test is
    // marked as failed but the caller of publish() carries on.
    ASSERT_EQ(vo::testing::run(command), 0) << command;
  }

  // Changes one field of the published document.
  void edit_document(const std::string& key, const json& value) {
    // The document is changed after signing and the signature is left as it was, unless it is the
    // field being replaced. That is how the tests get a document that disagrees with its signature
    // or its file.
    json doc = json::parse(read_file(srv_ / doc_path_));
    doc[key] = value;
    write_file(srv_ / doc_path_, doc.dump());
  }

  // The server speaks plain HTTP, so the default must allow it or no request would be made. The
  // endpoint is a template that fills in to doc_path_, and the "windows" entry is a key the reader
  // has to pass over.
  json plugins(bool allow_http = true) const {
    return {{"updater",
             {{"endpoints", {server_->url("desktop/launcher/{{target}}-{{arch}}.json")}},
              {"pubkey", std::string(vo::deployment::update_public_key())},
              {"dangerousInsecureTransportProtocol", allow_http},
              {"windows", {{"installMode", "passive"}}}}}};
  }

  // The running version is fixed at 0.2.0, so the published 9.9.9 counts as newer.
  Updater updater(const json& settings) const {
    auto u = Updater::create(settings, "0.2.0", exe_);
    // ASSERT macros work only in functions returning void; an exception fails the test here
    // instead.
    if (!u) throw std::runtime_error(u.error());
    return std::move(u).value();
  }

  // The update the server offers now.
  Update offered() const {
    // This is a real check with plain HTTP allowed, whatever settings the test itself goes on to
    // use, and it adds one request for the document to the server's log.
    auto found = updater(plugins()).check();
    // Two layers are opened: the outer one is empty when the check failed, the inner one when
    // nothing newer is offered.
    if (!found || !*found) throw std::runtime_error("no update offered");
    return **found;
  }

  // The running launcher is exactly as it was: bytes, mode, and no file left beside it.
  void expect_untouched() const {
    EXPECT_EQ(read_file(exe_), kOldBytes);
    EXPECT_EQ(fs::status(exe_).permissions(), fs::perms(0751));
    EXPECT_EQ(names_in(exe_.parent_path()), std::vector<std::string>{"velmo-launcher"});
  }

  static constexpr const char* kOldBytes = "#!/bin/sh\necho the running launcher\n";
  // Members are built in this order and destroyed in reverse: the paths below need dir_ first, and
  // server_, being last, goes while the folder it serves still exists.
  TempDir dir_;
  const fs::path exe_;
  const fs::path srv_;
  const std::string doc_path_;
  const std::string new_bytes_;
  std::unique_ptr<vo::testing::FakePatchServer> server_;
};

TEST_F(UpdaterTest, ANewerLauncherIsFoundDownloadedAndInstalled) {
  json settings = plugins();
  // An endpoint that does not answer hands over to the next one.
  settings["updater"]["endpoints"].insert(settings["updater"]["endpoints"].begin(),
                                          "http://127.0.0.1:9/u.json");
  const Updater u = updater(settings);
  auto found = u.check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version(), "9.9.9");
  EXPECT_EQ((*found)->endpoint, server_->url(doc_path_));  // {{target}}-{{arch}} filled in
  ASSERT_TRUE(u.download_and_install(**found));
  EXPECT_EQ(read_file(exe_), new_bytes_);
  EXPECT_EQ(fs::status(exe_).permissions(), fs::perms(0751));  // the mode is kept
  EXPECT_EQ(names_in(exe_.parent_path()), std::vector<std::string>{"velmo-launcher"});
  // The dead endpoint is not on this server and leaves no entry here, so the log holds exactly the
  // document and then the file.
  const auto log = server_->log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/" + doc_path_);
  EXPECT_EQ(log[1].path, "/" + std::string(kFilePath));
}

TEST_F(UpdaterTest, NothingNewerForTheSameOrALowerVersion) {
  // "0.2" stands for the same version as "0.2.0": a missing part must not make it look newer or
  // fail to parse.
  for (const char* version : {"0.2.0", "0.2", "0.1.9", "0.0.1"}) {
    publish(version);
    // Without this, requests of earlier rounds would add to the count of one expected below.
    server_->clear_log();
    auto found = updater(plugins()).check();
    ASSERT_TRUE(found) << found.error();
    EXPECT_FALSE(*found) << version;
    EXPECT_EQ(server_->log().size(), 1u) << "only the document is asked for";
  }
}

TEST_F(UpdaterTest, ACheckThatFailsSaysWhy) {
  // The filled-in address: errors must name the URL that was asked for, not the template with its
  // placeholders.
  const std::string endpoint = server_->url(doc_path_);
  struct Case {
    const char* name;
    // Takes the fixture to change what is served, and the settings to change what is asked; each
    // case uses one of the two.
    std::function<void(UpdaterTest&, json&)> arrange;
    std::string error;  // the whole text, or its start when it ends in "..."
  };
  const Case cases[] = {
      {"unreachable",
       [](UpdaterTest&, json& s) { s["updater"]["endpoints"] = {"http://127.0.0.1:9/u.json"}; },
       "update endpoint http://127.0.0.1:9/u.json: Failed to connect to 127.0.0.1 port 9..."},
      {"no document", [](UpdaterTest& t, json&) { fs::remove(t.srv_ / t.doc_path_); },
       "update endpoint " + endpoint + ": HTTP 404 Not Found"},
      {"a version that does not parse",
       [](UpdaterTest& t, json&) { t.edit_document("version", "9.9.9-rc1"); },
       "update endpoint " + endpoint +
           ": version \"9.9.9-rc1\" is not a dotted version number such as 1.2.3"},
      {"not a document", [](UpdaterTest& t, json&) { write_file(t.srv_ / t.doc_path_, "<html>"); },
       "update endpoint " + endpoint + ": expected value at line 1 column 1"},
      {"plain http outside test mode",
       [](UpdaterTest&, json& s) { s["updater"]["dangerousInsecureTransportProtocol"] = false; },
       "update endpoint " + endpoint + ": only https addresses are accepted"},
  };
  for (const Case& c : cases) {
    // Earlier rows delete or overwrite the document, so each row starts from a freshly written one
    // and from fresh settings.
    publish("9.9.9");
    json settings = plugins();
    c.arrange(*this, settings);
    auto found = updater(settings).check();
    // A failed check must be an error, not a successful "nothing newer", which would hide the
    // cause from the caller.
    ASSERT_FALSE(found) << c.name;
    expect_error(found.error(), c.error, c.name);
  }
}

TEST_F(UpdaterTest, AnUpdateThatFailsAnyCheckIsNeverInstalled) {
  const std::string url = server_->url(kFilePath);
  // 300 * 1024 is 307200 bytes, so the size rows below claim 307199 and 307201 against it.
  const std::string size = std::to_string(new_bytes_.size());
  // Makes a second key pair in the test's folder. Its other.key can produce a well-formed
  // signature that the configured public key must still refuse.
  keytool::testing::Signer keytool{keytool::testing::Signer::kKeytool};
  ASSERT_TRUE(keytool.generate(dir_.path(), "other"));
  struct Case {
    const char* name;
    std::function<void(UpdaterTest&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"signed with another key", [&](UpdaterTest& t) { t.publish("9.9.9", t.dir_ / "other.key"); },
       "update signature: The signature was created with a different key than the one provided"},
      // The document's version is bound to the signature: an older signed launcher cannot be
      // offered as a newer one, nor one made for another platform.
      {"a signed launcher offered under another version",
       [&](UpdaterTest& t) { t.edit_document("version", "9.9.10"); },
       "update signature: the signed comment does not name version 9.9.10 for " + platform()},
      {"a launcher signed for another platform",
       [&](UpdaterTest& t) { t.publish("9.9.9", VO_UPDATE_SECRET_KEY_FILE, "macos-aarch64"); },
       "update signature: the signed comment does not name version 9.9.9 for " + platform()},
      {"a legacy signature of the update key",
       [&](UpdaterTest& t) {
         // The signature is made with the right key over the right file, which leaves its legacy
         // form as the ground for refusal. The assertion ends only this lambda.
         ASSERT_TRUE(
             keytool.sign(VO_UPDATE_SECRET_KEY_FILE, t.srv_ / kFilePath, t.dir_ / "l.sig", true));
         t.edit_document("signature", read_file(t.dir_ / "l.sig"));
       },
       "update signature: Unexpected signature algorithm"},
      {"the signed file, but one byte changed on the way",
       [&](UpdaterTest& t) {
         // The flipped byte spoils the digest as well, yet the signature error is the one
         // expected: the signature has to be checked before the SHA-256. The digest row below
         // keeps the bytes intact to get past that point.
         t.server_->set_rule(std::string("/") + kFilePath, R"({"flip":[5]})");
       },
       "update signature: The signature verification failed"},
      {"a digest that is not the file's",
       [&](UpdaterTest& t) { t.edit_document("sha256", std::string(64, '0')); },
       "update download " + url + ": SHA-256 " +
           hex_digits(vopack::crypto::sha256(vopack::crypto::as_bytes(new_bytes_))) +
           " does not match the update document's " + std::string(64, '0')},
      {"a file longer than the document says",
       [&](UpdaterTest& t) { t.edit_document("size", t.new_bytes_.size() - 1); },
       "update download " + url + ": longer than the " + std::to_string(new_bytes_.size() - 1) +
           " bytes the update document names"},
      {"a file shorter than the document says",
       [&](UpdaterTest& t) { t.edit_document("size", t.new_bytes_.size() + 1); },
       "update download " + url + ": " + size + " bytes, the update document names " +
           std::to_string(new_bytes_.size() + 1)},
      {"a download cut short",
       [&](UpdaterTest& t) {
         // Only the start of the message is fixed, because the wording of a broken transfer comes
         // from the system or the transfer library.
         t.server_->set_rule(std::string("/") + kFilePath, R"({"drop_after":1000})");
       },
       "update download " + url + ": ..."},
      {"the file is missing",
       [&](UpdaterTest& t) {
         t.server_->set_rule(std::string("/") + kFilePath, R"({"status":404})");
       },
       "update download " + url + ": HTTP 404 Not Found"},
  };
  for (const Case& c : cases) {
    // Both resets come before arrange(), which would otherwise have its own change undone. The
    // document returns to a valid 9.9.9, and the server stops altering replies.
    publish("9.9.9");
    server_->clear_rules();
    c.arrange(*this);
    // The check still has to succeed in every row, or offered() throws. Faults in the signature,
    // digest, size or transfer are thus found at installation, not when the update is offered.
    const Update update = offered();
    Status s = updater(plugins()).download_and_install(update);
    ASSERT_FALSE(s) << c.name;
    expect_error(s.error(), c.error, c.name);
    // Checked after each row, so a launcher replaced by one case cannot go unnoticed behind the
    // next.
    expect_untouched();
  }
}

TEST_F(UpdaterTest, TheDownloadGoesToDiskAsItArrivesAndAHaltEndsIt) {
  // 300 kB in pieces of 30 kB.
  server_->set_rule(std::string("/") + kFilePath, R"({"trickle": [30000, 0.05]})");
  // 307200 bytes in pieces of 30000 make eleven, the last one 7200 long. The same Update is used
  // again for the halted download below.
  const Update update = offered();
  Status installed = updater(plugins()).download_and_install(update);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(exe_), new_bytes_);

  // 1000 bytes, then nothing: they are in the new file beside the launcher while the rest is
  // awaited (the halt, asked while nothing arrives, looks at the folder), and a halt then ends the
  // download and leaves nothing behind. A download that kept its bytes in memory would see its
  // stall limit (30 s) first; one that asked its halt only when bytes arrive would wait as long.
  write_file(exe_, kOldBytes);
  // The install above replaced the launcher, so its old bytes and mode are put back for
  // expect_untouched() to compare with.
  fs::permissions(exe_, fs::perms(0751));
  server_->clear_rules();
  server_->set_rule(std::string("/") + kFilePath, R"({"stall_after": 1000})");
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // The largest size seen for a file beside the launcher; it keeps its value after the partial
  // file has been removed.
  std::uintmax_t partial = 0;
  std::optional<Clock::time_point> halted_at;
  // The updater calls this during the transfer. Once halted_at is set, the folder is no longer
  // looked at and the answer stays true, so halted_at keeps the moment of the first yes.
  Status halted = updater(plugins()).download_and_install(update, [&] {
    if (!halted_at) {
      for (const auto& e : fs::directory_iterator(exe_.parent_path())) {
        // A file may vanish between being listed and being measured. With an error code
        // file_size() does not throw, and the entry is passed over.
        std::error_code ec;
        const auto n = fs::file_size(e.path(), ec);
        if (e.path() != exe_ && !ec) partial = std::max(partial, n);
      }
      // The time limit stops the download even if no partial file appears, so that the test fails
      // on the size below instead of hanging.
      if (partial >= 1000 || Clock::now() - start > vo::testing::kPatience) {
        halted_at = Clock::now();
      }
    }
    return halted_at.has_value();
  });
  // Stays empty if the halt was never asked, and the next line dereferences it.
  ASSERT_TRUE(halted_at);
  // Measured from the first yes to the return. Ten seconds is well under the stall limit, so a
  // download ended by that limit would fail here.
  EXPECT_LT(Clock::now() - *halted_at, std::chrono::seconds(10));
  EXPECT_EQ(partial, 1000u);
  ASSERT_FALSE(halted);
  EXPECT_EQ(halted.error(), "update download " + update.document.url + ": transfer halted");
  expect_untouched();
}

TEST_F(UpdaterTest, ThePlainHttpDownloadOfAnHttpsDocumentIsRefused) {
  const Update update = offered();  // names an http address
  // The document was fetched with plain HTTP allowed; this second updater does not allow it, so
  // the refusal concerns the file's address alone.
  Status s = updater(plugins(false)).download_and_install(update);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(),
            "update download " + update.document.url + ": only https addresses are accepted");
  expect_untouched();
  // The one request is the document fetched by offered(), so the address must be judged before any
  // connection is made.
  EXPECT_EQ(server_->log().size(), 1u) << "the file is never asked for";
}

TEST_F(UpdaterTest, AFullDiskLeavesTheLauncherAsItWas) {
  // The file system holds 128 KiB and the new launcher is 300 KiB, so writing it must run out of
  // space partway.
  vo::testing::ScopedTmpfs tight(128 * 1024);
  if (!tight.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const fs::path exe = tight.path() / "velmo-launcher";
  write_file(exe, kOldBytes);
  fs::permissions(exe, fs::perms(0755));
  // The fixture's updater works on exe_, which lies elsewhere. This one is given the launcher on
  // the small mount, because the new file is created beside the executable it replaces.
  auto u = Updater::create(plugins(), "0.2.0", exe);
  ASSERT_TRUE(u);
  Status s = u->download_and_install(offered());
  ASSERT_FALSE(s);
  // The name's ending differs from run to run, so only the part before it is compared.
  EXPECT_TRUE(
      s.error().starts_with("update install " + tight.path().string() + "/.velmo-launcher.new-"))
      << s.error();
  EXPECT_NE(s.error().find("No space left on device"), std::string::npos) << s.error();
  EXPECT_EQ(read_file(exe), kOldBytes);
  EXPECT_EQ(names_in(tight.path()), std::vector<std::string>{"velmo-launcher"});
}

// Two targets are refused for different reasons: an existing folder by its type, and a path whose
// parent does not exist by the system's error.
TEST_F(UpdaterTest, ReplaceExecutableRefusesWhatIsNoFile) {
  Status s = replace_executable(dir_ / "bin", "x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), (dir_ / "bin").string() + ": not a regular file");
  s = replace_executable(dir_ / "gone" / "velmo-launcher", "x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), (dir_ / "gone" / "velmo-launcher").string() +
                           ": No such file or directory (os error 2)");
}

// A download killed with the process leaves its new file beside the executable; the next
// attempt removes such files of this user, and nothing that only looks like one.
TEST_F(UpdaterTest, StaleNewFilesOfThisUserGoAndNothingElse) {
  const fs::path bin = exe_.parent_path();
  // Lies outside the launcher's folder and is reached only through the link row, so a change to it
  // would mean that the link was followed.
  write_file(dir_ / "victim", "mine");
  const struct {
    const char* name;
    const char* kind;  // "file", "link" (to the victim), "folder", "other owner"
    bool stays;
  } cases[] = {
      {".velmo-launcher.new-Ab3xYz", "file", false},
      {".velmo-launcher.new-000000", "file", false},
      {".velmo-launcher.new-Ab3xY", "file", true},    // five characters
      {".velmo-launcher.new-Ab3xYz7", "file", true},  // seven
      {".velmo-launcher.new-Ab_xYz", "file", true},   // not mkostemp's alphabet
      {"velmo-launcher.new-Ab3xYz", "file", true},    // not hidden
      {".other.new-Ab3xYz", "file", true},            // another program's
      {".velmo-launcher.old-Ab3xYz", "file", true},
      {".velmo-launcher.new-Lnk123", "link", true},
      {".velmo-launcher.new-Dir123", "folder", true},
      {".velmo-launcher.new-Oth123", "other owner", true},
  };
  // Only root can give a file another owner; elsewhere that row is left out.
  const bool root = ::geteuid() == 0;
  for (const auto& c : cases) {
    const fs::path path = bin / c.name;
    const std::string kind = c.kind;
    if (kind == "other owner" && !root) continue;
    if (kind == "link") {
      fs::create_symlink(dir_ / "victim", path);
    } else if (kind == "folder") {
      fs::create_directory(path);
    } else {
      write_file(path, "partial");
      if (kind == "other owner") {
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
      }
    }
  }
  // One call faces all the rows at once, so files to remove and files to keep lie side by side in
  // the folder.
  remove_stale_new_files(exe_);
  for (const auto& c : cases) {
    if (std::string_view(c.kind) == "other owner" && !root) continue;
    // symlink_status() looks at the link itself; exists() on the bare path would follow it and
    // report on the victim.
    EXPECT_EQ(fs::exists(fs::symlink_status(bin / c.name)), c.stays) << c.name;
  }
  EXPECT_EQ(read_file(dir_ / "victim"), "mine");
  EXPECT_EQ(read_file(exe_), kOldBytes);
}

TEST_F(UpdaterTest, UnusableSettingsAreNoUpdater) {
  struct Case {
    json plugins;
    const char* version;
    const char* error;
  };
  // A usable key, so that each row is wrong in one respect only and its error cannot come from
  // another setting.
  const json key = std::string(vo::deployment::update_public_key());
  const Case cases[] = {
      {json::object(), "0.2.0", "the updater has no settings"},
      {{{"updater", "https://x"}}, "0.2.0", "the updater has no settings"},
      {{{"updater", {{"pubkey", key}}}},
       "0.2.0",
       "the updater's endpoints must be a list of addresses"},
      {{{"updater", {{"endpoints", {1}}, {"pubkey", key}}}},
       "0.2.0",
       "the updater's endpoints must be a list of addresses"},
      {{{"updater", {{"endpoints", json::array()}, {"pubkey", key}}}},
       "0.2.0",
       "the updater has no endpoint"},
      {{{"updater", {{"endpoints", {"https://x"}}, {"pubkey", ""}}}},
       "0.2.0",
       "the updater has no public key"},
      {{{"updater",
         {{"endpoints", {"https://x"}},
          {"pubkey", key},
          {"dangerousInsecureTransportProtocol", 1}}}},
       "0.2.0",
       "the updater's dangerousInsecureTransportProtocol must be true or false"},
      {{{"updater", {{"endpoints", {"https://x"}}, {"pubkey", key}}}},
       "0.2.0-dev",
       "the running launcher's version \"0.2.0-dev\" is not a dotted version number such as 1.2.3"},
  };
  for (const Case& c : cases) {
    // All of these must be refused on creation, before any request is made. The last row has good
    // settings and fails on the running version alone.
    auto u = Updater::create(c.plugins, c.version, exe_);
    ASSERT_FALSE(u) << c.plugins.dump();
    EXPECT_EQ(u.error(), c.error) << c.plugins.dump();
  }
  // Calls the reader directly, because the parsed flag itself is what is being looked at.
  auto plain = read_updater_config({{"updater", {{"endpoints", {"https://x"}}, {"pubkey", key}}}});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->allow_http);  // absent: https only
}

}  // namespace
}  // namespace vo::update
