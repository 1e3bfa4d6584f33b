/*
 * Feeds signed manifest texts to verify_manifest and checks what it accepts and the error text of
 * each refusal. Until the last check, each manifest carries a signature over its own bytes, so
 * refusals come from the parse, format or pack name checks. The last check reuses a signature made
 * for different bytes.
 */
#include "vopack/signed_manifest.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "vopack/manifest_testing.h"

namespace vo::vopack {
namespace {

using vo::testing::manifest_text;
using vo::testing::sign_with_manifest_key;

TEST(VerifyManifestTest, AcceptsOnlySignedFormatThreeWithSafePackNames) {
  const std::string good = manifest_text();
  auto ok = verify_manifest(good, sign_with_manifest_key(good));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->top.seq, 4u);
  EXPECT_EQ(ok->bytes, good);

  // Whitespace after the document is part of what was signed, and allowed.
  const std::string spaced = good + "\n  \r\n";
  EXPECT_TRUE(verify_manifest(spaced, sign_with_manifest_key(spaced)));

  struct Case {
    std::string manifest;
    std::string want_prefix;
  };
  const Case cases[] = {
      {good + "x", "manifest: trailing characters"},
      {manifest_text(2), "manifest format 2"},
      {"[]", "manifest: invalid length 0, expected struct Top with 11 elements"},
      {manifest_text(3, R"({"":[1,"a",""]})"), "manifest: pack name \"\" is not a plain file name"},
      {manifest_text(3, R"({"..":[1,"a",""]})"), "manifest: pack name \"..\""},
      {manifest_text(3, R"({".":[1,"a",""]})"), "manifest: pack name \".\""},
      {manifest_text(3, R"({"a/b":[1,"a",""]})"), "manifest: pack name \"a/b\""},
      {manifest_text(3, R"({"a\\b":[1,"a",""]})"), "manifest: pack name \"a\\b\""},
      {manifest_text(3, R"({"a\u0000b":[1,"a",""]})"), "manifest: pack name \"a\\u{00}b\""},
  };
  for (const auto& c : cases) {
    auto r = verify_manifest(c.manifest, sign_with_manifest_key(c.manifest));
    ASSERT_FALSE(r) << c.manifest;
    // Only the start is compared, so an expected text may stop early, as the ".." case does after
    // the quoted name.
    EXPECT_EQ(r.error().substr(0, c.want_prefix.size()), c.want_prefix) << r.error();
  }

  // A signature over other bytes.
  auto forged =
      verify_manifest(manifest_text(3, R"({"evil":[1,"a",""]})"), sign_with_manifest_key(good));
  ASSERT_FALSE(forged);
  // The manifest is well formed with a plain pack name, so only the signature can refuse it.
  EXPECT_EQ(forged.error(), "manifest signature: The signature verification failed");
}

}  // namespace
}  // namespace vo::vopack
