// The update document: what the update endpoint answers about the newest launcher.
//
// A JSON object with five fields, all required, each of its exact JSON type:
//   "version"    the launcher's version, dotted numbers ("0.3.0")
//   "url"        where the launcher file is: an absolute http or https URL
//   "sha256"     the SHA-256 of the file, 64 lowercase hexadecimal digits
//   "size"       the file's length in bytes, 1 to kMaxLauncherSize
//   "signature"  the text of a minisign signature file over the file's exact bytes, made with
//                the deployment's update key (prehashed), whose trusted comment is
//                signed_comment(version, platform): the signature vouches for the version and
//                the platform too, not only for the bytes
// Other keys (for instance "notes") are skipped; a repeated field is refused; only whitespace
// may follow the object. The reader is strict in the way of the manifest readers (json_reader.h)
// and checks each value's form as well, so that nothing downstream sees a malformed value. Whether
// plain http is acceptable is the updater's decision, not the reader's. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vo::update {

// The largest launcher file an update may name (and so the most a download may write).
inline constexpr std::uint64_t kMaxLauncherSize = 512ull * 1024 * 1024;

struct UpdateDocument {
  std::string version;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::string signature;
  bool operator==(const UpdateDocument&) const = default;
};

// The trusted comment of an update's signature: "velmo-launcher {version} {platform}", with the
// platform as the update endpoint names it ("{target}-{arch}", e.g. "linux-x86_64"). The global
// signature covers it, so a document cannot offer a signed launcher under another version (an
// older one as newer) or for another platform.
std::string signed_comment(std::string_view version, std::string_view platform);

// Reads the whole buffer as one update document. The error is the JSON reader's text ("missing
// field `sha256` at line 1 column 60") or says which value is malformed; callers add the
// document's address.
Result<UpdateDocument> read_update_document(std::string_view bytes);

}  // namespace vo::update
