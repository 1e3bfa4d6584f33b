/*
 * Runs verify_sig against real key pairs and signature files, made on the spot in a temporary
 * directory by either of two signing programs. A table of cases drives most of it: each case
 * starts from inputs that verify, changes them through one edit function, and compares the
 * resulting error text with the one expected. Several cases carry two defects at once, which pins
 * the order of the checks as well as their results. The remaining tests cross the two programs, so
 * that keys and signatures written by one are read by the other. Cases that need a program which
 * is not installed are skipped, not failed.
 */
#include "vopack/signature.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tools/keytool/testing.h"
#include "vopack/base64.h"

namespace vo::vopack {
namespace {

using keytool::testing::minisign_verifies;
using keytool::testing::read_text;
using keytool::testing::Signer;
using keytool::testing::TempDir;
using keytool::testing::write_text;

// These texts are written out again because signature.cpp keeps its own in an unnamed namespace.
// The comparison is exact, so rewording a message there fails the cases here until both agree.
constexpr const char* kBadKeyEncoding = "bad public key encoding";
constexpr const char* kBadKeyText = "bad public key text";
constexpr const char* kBadKey = "bad public key";
constexpr const char* kInvalidEncoding = "Invalid encoding in minisign data";
constexpr const char* kUnsupported =
    "This signature algorithm is not supported by this implementation";
constexpr const char* kOtherKey =
    "The signature was created with a different key than the one provided";
constexpr const char* kLegacy = "Unexpected signature algorithm";
constexpr const char* kFailed = "The signature verification failed";

// The span views the caller's characters without copying them, so it must not outlive the string
// behind `s`. The callers here use it within a single call.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string b64(std::string_view s) {
  return b64_encode(bytes_of(s));
}

// "" for success, else the error text.
std::string verify(std::string_view key, std::string_view message, std::string_view signature) {
  // The signature goes in as text, while the message goes in as raw bytes.
  Status s = verify_sig(key, bytes_of(message), signature);
  return s ? "" : s.error();
}

// Splits at LF only and keeps a CR as part of its line. A final LF adds no empty line: "a\nb\n"
// and "a\nb" both give {"a", "b"}.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t lf; (lf = text.find('\n', at)) != std::string::npos; at = lf + 1)
    lines.push_back(text.substr(at, lf - at));
  // Keeps a last line that has no LF after it.
  if (at < text.size()) lines.push_back(text.substr(at));
  return lines;
}

// Puts an LF after every line, the last included, so splitting and joining a text that lacked a
// final line break adds one.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Decodes a base64 line, lets `edit` change the bytes, and encodes them again.
std::string recode(const std::string& line,
                   const std::function<void(std::vector<uint8_t>&)>& edit) {
  // `line` must be valid base64 without a line ending, as split_lines returns it for an LF file;
  // value() has no fallback for anything else.
  std::vector<std::uint8_t> bytes = b64_decode(line).value();
  edit(bytes);
  return b64_encode(bytes);
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // Stepping past the inserted text is what ends the loop when `to` contains `from`. For "\n" to
  // "\r\n" the search resumes two characters on, behind the LF just written; resuming at `at`
  // would find that LF again forever.
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// Everything one signer made for the cases below: a key pair's public-key file, a message, its
// prehashed and legacy signatures, and a prehashed signature of it by another key.
struct Signed {
  std::string pub_file;
  std::string key_line;  // the second line of pub_file
  std::string message;
  std::string prehashed;
  // Signed with the same key over the same message as `prehashed`, so a refusal can only come from
  // the algorithm.
  std::string legacy;
  std::string by_other_key;
};

::testing::AssertionResult make_signed(const Signer& signer, const TempDir& dir, Signed& out) {
  out.message = "version 7\n{\"packs\": []}\n";
  write_text(dir / "message", out.message);
  // The || chain stops at the first step that fails. The keys have to come first, since the sign
  // calls read key.key and other.key.
  if (!signer.generate(dir.path(), "key") || !signer.generate(dir.path(), "other") ||
      !signer.sign(dir / "key.key", dir / "message", dir / "prehashed") ||
      !signer.sign(dir / "key.key", dir / "message", dir / "legacy", true) ||
      !signer.sign(dir / "other.key", dir / "message", dir / "by_other_key"))
    return ::testing::AssertionFailure() << signer.name() << " failed";
  out.pub_file = read_text(dir / "key.pub");
  // Relies on the generated file having exactly one comment line before the key; at() throws if
  // there is no second line.
  out.key_line = split_lines(out.pub_file).at(1);
  out.prehashed = read_text(dir / "prehashed");
  out.legacy = read_text(dir / "legacy");
  out.by_other_key = read_text(dir / "by_other_key");
  return ::testing::AssertionSuccess();
}

// The three inputs of verify_sig, starting from the right key, message and prehashed signature.
struct Inputs {
  // The base64 of the whole public-key file, which is the form verify_sig takes, not the key line
  // inside it.
  std::string key;
  std::string message;
  std::string signature;
};

struct Case {
  const char* name;
  // Receives everything the signer made, so that a case can swap in another signature or build a
  // new key file, and changes the inputs in place.
  std::function<void(const Signed&, Inputs&)> edit;
  std::string expected;  // "" for success
};

// Edits line `index` (0-based) of the signature.
auto sig_line(int index, std::function<std::string(const std::string&)> edit) {
  // Captures by value, because the returned function is stored in the table and runs long after
  // sig_line has returned.
  return [index, edit](const Signed&, Inputs& in) {
    auto lines = split_lines(in.signature);
    lines.at(index) = edit(lines.at(index));
    in.signature = join_lines(lines);
  };
}

// Sets the signature's algorithm bytes.
auto sig_algorithm(const char* algorithm) {
  return sig_line(1, [algorithm](const std::string& line) {
    return recode(line, [&](auto& b) { b[0] = algorithm[0], b[1] = algorithm[1]; });
  });
}

auto key_file(std::function<std::string(const Signed&)> file) {
  // Wraps the edited file in base64 again, so the outer encoding is good and a failure comes from
  // the file's content.
  return [file](const Signed& s, Inputs& in) { in.key = b64(file(s)); };
}

// Built on first use and shared by both signers. The rows hold no key or signature of their own;
// they get those when they run.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"prehashed signature", [](const Signed&, Inputs&) {}, ""},
      // The public key text and its file.
      {"key text with trailing line break and spaces",
       [](const Signed&, Inputs& in) { in.key += "\n  \t\r\n"; }, ""},
      {"key text with Unicode white space around it",
       [](const Signed&, Inputs& in) {
         // Mixes ASCII and wider white space on both sides, since trimming has to take off one
         // character after another whatever its kind.
         in.key = "\u3000\u00A0 " + in.key + "\u2028\u0085\u205F\u200A";
       },
       ""},
      {"key text broken into lines", [](const Signed&, Inputs& in) { in.key.insert(76, "\n"); },
       ""},
      {"key text with a space inside", [](const Signed&, Inputs& in) { in.key.insert(40, " "); },
       kBadKeyEncoding},
      {"key text in the URL-safe alphabet", [](const Signed&, Inputs& in) { in.key += "-_"; },
       kBadKeyEncoding},
      {"key line after two comment lines", key_file([](const Signed& s) {
         // Comment lines are skipped until the first line that is not one, however many there are.
         return "untrusted comment: one\nuntrusted comment: two\n" + s.key_line + "\n";
       }),
       ""},
      {"key file with CRLF lines and no final line break",
       key_file([](const Signed& s) { return "untrusted comment: x\r\n" + s.key_line; }), ""},
      {"key line with white space around it",
       key_file([](const Signed& s) { return "untrusted comment:\n \t" + s.key_line + " \r\n"; }),
       ""},
      {"key line followed by more lines",
       key_file([](const Signed& s) { return s.pub_file + "more\n"; }), ""},
      {"key with algorithm ED", key_file([](const Signed& s) {
         // Both "Ed" and "ED" are accepted in a key. Only the signature's own algorithm bytes
         // decide whether it counts as legacy.
         return "untrusted comment:\n" + recode(s.key_line, [](auto& b) { b[1] = 'D'; });
       }),
       ""},
      {"key file that is not UTF-8",
       key_file([](const Signed& s) { return "untrusted comment: \xFF\n" + s.key_line; }),
       kBadKeyText},
      {"key file with an encoded surrogate",
       key_file([](const Signed& s) { return "untrusted comment: \xED\xA0\x80\n" + s.key_line; }),
       kBadKeyText},
      {"empty key text", [](const Signed&, Inputs& in) { in.key = ""; }, kBadKey},
      {"key file of comment lines only",
       key_file([](const Signed&) { return "untrusted comment: a\nuntrusted comment: b\n"; }),
       kBadKey},
      {"key file whose first line is empty",
       key_file([](const Signed& s) { return "\n" + s.pub_file; }), kInvalidEncoding},
      {"key line too short",
       key_file([](const Signed& s) { return "untrusted comment:\n" + s.key_line.substr(4); }),
       kInvalidEncoding},
      {"key line that is not canonical base64", key_file([](const Signed& s) {
         // Padding in the middle of the line breaks the base64.
         return "untrusted comment:\n" + std::string(s.key_line).insert(20, "=");
       }),
       kInvalidEncoding},
      {"key with another algorithm", key_file([](const Signed& s) {
         // The line still decodes to 42 bytes, so it passes the length check and fails on the
         // algorithm.
         return "untrusted comment:\n" + recode(s.key_line, [](auto& b) { b[0] = 'X'; });
       }),
       kUnsupported},
      // The signature file.
      {"signature with CRLF lines",
       [](const Signed&, Inputs& in) { in.signature = replace_all(in.signature, "\n", "\r\n"); },
       ""},
      {"signature without a final line break",
       [](const Signed&, Inputs& in) { in.signature.pop_back(); }, ""},
      {"edited untrusted comment", sig_line(0, [](auto&) { return "untrusted comment: mine"; }),
       ""},
      {"signature missing its last line",
       [](const Signed&, Inputs& in) {
         auto lines = split_lines(in.signature);
         // Leaves three lines where four are required.
         lines.pop_back();
         in.signature = join_lines(lines);
       },
       kInvalidEncoding},
      {"signature text with a leading empty line",
       [](const Signed&, Inputs& in) { in.signature = "\n" + in.signature; }, kInvalidEncoding},
      {"signature line one byte short",
       sig_line(1, [](const std::string& l) { return recode(l, [](auto& b) { b.pop_back(); }); }),
       kInvalidEncoding},
      {"global signature line with a trailing space",
       sig_line(3, [](const std::string& l) { return l + " "; }), kInvalidEncoding},
      {"trusted comment line without its prefix",
       sig_line(
           2,
           [](const std::string& l) { return l.substr(std::string("trusted comment:").size()); }),
       kInvalidEncoding},
      {"unknown signature algorithm", sig_algorithm("EX"), kUnsupported},
      // Verification, and the order of the checks.
      {"legacy signature", [](const Signed& s, Inputs& in) { in.signature = s.legacy; }, kLegacy},
      {"signature by another key",
       [](const Signed& s, Inputs& in) { in.signature = s.by_other_key; }, kOtherKey},
      {"legacy signature by another key",
       [](const Signed& s, Inputs& in) {
         in.signature = s.by_other_key;
         // Now both the key id and the algorithm are wrong. The key id is compared first, so the
         // other-key error wins over the legacy one.
         sig_algorithm("Ed")(s, in);
       },
       kOtherKey},
      {"unknown algorithm by another key",
       [](const Signed& s, Inputs& in) {
         in.signature = s.by_other_key;
         // An algorithm that is neither "Ed" nor "ED" is refused while the signature is decoded,
         // before any key id is compared, so here the algorithm error wins.
         sig_algorithm("EX")(s, in);
       },
       kUnsupported},
      {"bad key text and bad signature",
       [](const Signed&, Inputs& in) { in.key = "?", in.signature = "?"; }, kBadKeyEncoding},
      {"edited trusted comment", sig_line(2, [](const std::string& l) { return l + "x"; }),
       kFailed},
      {"changed message byte", [](const Signed&, Inputs& in) { in.message[3] ^= 1; }, kFailed},
      {"changed signature byte",
       sig_line(1, [](const std::string& l) { return recode(l, [](auto& b) { b[40] ^= 1; }); }),
       kFailed},
      {"changed global signature byte",
       sig_line(3, [](const std::string& l) { return recode(l, [](auto& b) { b[5] ^= 1; }); }),
       kFailed},
  };
  return table;
}

class SignatureCases : public ::testing::TestWithParam<Signer::Kind> {};

TEST_P(SignatureCases, Table) {
  const Signer signer{GetParam()};
  if (!signer.available()) GTEST_SKIP() << signer.program() << " is not installed";
  TempDir dir;
  Signed s;
  ASSERT_TRUE(make_signed(signer, dir, s));
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each row, so one edit cannot leak into the next.
    Inputs in{b64(s.pub_file), s.message, s.prehashed};
    c.edit(s, in);
    // EXPECT, not ASSERT: a failing row is reported under its trace name and the rest still run.
    EXPECT_EQ(verify(in.key, in.message, in.signature), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Signers, SignatureCases,
                         ::testing::Values(Signer::kMinisign, Signer::kKeytool),
                         [](const auto& info) {
                           // Names each instance after its program, in place of the index that
                           // GoogleTest would use.
                           return std::string(Signer{info.param}.kind == Signer::kMinisign
                                                  ? "minisign"
                                                  : "keytool");
                         });

// The two peers read each other's files.
class Peers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running. All of these tests need minisign.
    if (!minisign_.available()) GTEST_SKIP() << VO_MINISIGN << " is not installed";
    write_text(dir_ / "message", "some manifest bytes\n");
  }
  const Signer minisign_{Signer::kMinisign};
  const Signer keytool_{Signer::kKeytool};
  TempDir dir_;
};

TEST_F(Peers, MinisignAcceptsKeytoolSignatures) {
  ASSERT_TRUE(keytool_.generate(dir_.path(), "k"));
  ASSERT_TRUE(keytool_.sign(dir_ / "k.key", dir_ / "message", dir_ / "prehashed"));
  ASSERT_TRUE(keytool_.sign(dir_ / "k.key", dir_ / "message", dir_ / "legacy", true, "a\tb c"));
  EXPECT_TRUE(minisign_verifies(dir_ / "k.pub", dir_ / "message", dir_ / "prehashed"));
  // minisign itself accepts the legacy form, which verify_sig refuses.
  EXPECT_TRUE(minisign_verifies(dir_ / "k.pub", dir_ / "message", dir_ / "legacy"));
  // ... and refuses them for other bytes, so the checks above mean something.
  write_text(dir_ / "message", "some manifest bytes!\n");
  // The signature file is unchanged; only the message under it differs.
  EXPECT_FALSE(minisign_verifies(dir_ / "k.pub", dir_ / "message", dir_ / "prehashed"));
}

TEST_F(Peers, MinisignSignsWithKeytoolKeys) {
  ASSERT_TRUE(keytool_.generate(dir_.path(), "k"));
  ASSERT_TRUE(minisign_.sign(dir_ / "k.key", dir_ / "message", dir_ / "sig"));
  EXPECT_TRUE(minisign_verifies(dir_ / "k.pub", dir_ / "message", dir_ / "sig"));
  // The same signature must also pass verify_sig, which wants the public-key file wrapped in
  // base64, whereas minisign reads it as it is.
  EXPECT_EQ(
      verify(b64(read_text(dir_ / "k.pub")), read_text(dir_ / "message"), read_text(dir_ / "sig")),
      "");
}

TEST_F(Peers, KeytoolSignsWithMinisignKeys) {
  ASSERT_TRUE(minisign_.generate(dir_.path(), "m"));
  // The other direction: keytool has to read a secret key file that minisign wrote.
  ASSERT_TRUE(keytool_.sign(dir_ / "m.key", dir_ / "message", dir_ / "sig"));
  EXPECT_EQ(
      verify(b64(read_text(dir_ / "m.pub")), read_text(dir_ / "message"), read_text(dir_ / "sig")),
      "");
}

}  // namespace
}  // namespace vo::vopack
