// vo_keytool: makes and uses the minisign keys of a deployment.
//
//   vo_keytool demo <dir>               a fresh demo deployment: key pairs for manifests and
//                                       updates, pack secret, salt label and deployment.cmake
//   vo_keytool generate <dir> <name>    one key pair: <dir>/<name>.pub and <dir>/<name>.key
//   vo_keytool sign <secret key file> <message file> <signature file>
//                   [--legacy] [--trusted-comment TEXT]
//
// Every file is in minisign's own format, so minisign reads ours and we read its: secret keys are
// unencrypted (as `minisign -G -W` writes them), signatures are prehashed ("ED") unless --legacy.
// Secret files get mode 0600, are never overwritten and never printed. Failures go to standard
// error and end the tool with status 1; usage errors with status 2.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/text.h"
#include "blake2b.h"
#include "vopack/base64.h"

namespace keytool {

namespace fs = std::filesystem;
using vo::fail;
using vo::format;
using vo::Result;
using vo::Status;
using Bytes = std::vector<std::uint8_t>;
using KeyId = std::array<std::uint8_t, 8>;

// --- Ed25519 and BLAKE2b-512 on OpenSSL ---------------------------------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// RAND_bytes counts in int and returns 1 only on success. The callers here ask for 1, 8 or 32
// bytes, so the narrowing cast loses nothing.
Status random_bytes(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    return fail("the system's random source is unavailable");
  return {};
}

// Null when OpenSSL rejects the request, so both callers test the handle before using it. The
// public half is derived from the seed inside OpenSSL.
Pkey private_key(std::span<const std::uint8_t, 32> seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

Result<std::array<std::uint8_t, 32>> public_point(std::span<const std::uint8_t, 32> seed) {
  std::array<std::uint8_t, 32> point;
  size_t len = point.size();
  Pkey key = private_key(seed);
  // `len` goes in as the room in `point` and comes back as the bytes written, hence the second
  // check that it is still 32.
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), point.data(), &len) != 1 || len != 32)
    return fail("Ed25519 key derivation failed");
  return point;
}

Result<std::array<std::uint8_t, 64>> ed25519_sign(std::span<const std::uint8_t, 32> seed,
                                                  std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, 64> sig;
  size_t len = sig.size();
  Pkey key = private_key(seed);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so the digest argument is null and the message must be passed
  // whole in one EVP_DigestSign call, with no update steps. `len` enters as the buffer size and
  // leaves as the signature size.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != 64)
    return fail("Ed25519 signing failed");
  return sig;
}

Result<Bytes> blake2b512(std::span<const std::uint8_t> data) {
  Bytes digest(64);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_blake2b512(), nullptr) != 1)
    return fail("BLAKE2b-512 failed");
  return digest;
}

// --- minisign formats ---------------------------------------------------------------------------

// A secret key: its id and Ed25519 secret key in libsodium's form (seed ‖ public point).
struct SecretKey {
  KeyId id;
  std::array<std::uint8_t, 64> sk;
  std::span<const std::uint8_t, 32> seed() const { return std::span(sk).first<32>(); }
  std::span<const std::uint8_t, 32> point() const { return std::span(sk).last<32>(); }
  // Declaring a destructor removes the implicit move, so handing a key on copies it. Each copy
  // wipes its own `sk` when it dies. The spans from seed() and point() look into `sk` and must not
  // outlive the key.
  ~SecretKey() { OPENSSL_cleanse(sk.data(), sk.size()); }
};

constexpr std::string_view kCommentPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";

// The secret-key file's binary layout: sig_alg "Ed", kdf_alg (0,0: not encrypted), chk_alg "B2",
// 48 bytes of KDF salt and limits (unused without a KDF), key id, secret key, checksum.
constexpr size_t kKdfAlgAt = 2, kChkAlgAt = 4, kKeyIdAt = 54, kSkAt = 62, kChkAt = 126;
// The fields end to end: id at 54 + 8 = 62, secret key at 62 + 64 = 126, checksum at 126 + 32 =
// 158. A change to one offset moves all that follow.
constexpr size_t kSecretKeySize = 158;

void append(Bytes& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
// A view, not a copy: the characters behind `s` must live as long as the span is used. A temporary
// string works only within the same full expression.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// minisign's checksum: BLAKE2b-256 over the signature algorithm, the key id and the secret key.
Bytes key_checksum(const SecretKey& key) {
  // The three updates must keep this order, since together they hash one run of 2 + 8 + 64 = 74
  // bytes. The KDF and checksum algorithm fields are not covered.
  Blake2b h(32);
  h.update(bytes_of("Ed"));
  h.update(key.id);
  h.update(key.sk);
  return h.finish();
}

// minisign shows a key id as the hexadecimal digits of its little-endian 64-bit value.
std::string key_id_text(const KeyId& id) {
  // Example: an id stored as 01 02 03 04 05 06 07 08 is shown as 0807060504030201.
  KeyId high_first;
  std::reverse_copy(id.begin(), id.end(), high_first.begin());
  return vo::hex_digits(high_first, vo::HexCase::kUpper);
}

std::string public_key_file(const SecretKey& key) {
  // Gives 2 + 8 + 32 = 42 bytes, which is 56 base64 characters. Only point() is taken from the
  // secret key, so the seed half stays out of the public file.
  Bytes raw = {'E', 'd'};
  append(raw, key.id);
  append(raw, key.point());
  return format("{}minisign public key {}\n{}\n", kCommentPrefix, key_id_text(key.id),
                vo::vopack::b64_encode(raw));
}

std::string secret_key_file(const SecretKey& key) {
  // The zero fill is part of the format: bytes 2 and 3 stay 0 to mean "not encrypted", and the 48
  // unused KDF bytes from 6 to 53 stay 0 as well.
  Bytes raw(kSecretKeySize, 0);
  raw[0] = 'E', raw[1] = 'd', raw[kChkAlgAt] = 'B', raw[kChkAlgAt + 1] = '2';
  std::copy(key.id.begin(), key.id.end(), raw.begin() + kKeyIdAt);
  std::copy(key.sk.begin(), key.sk.end(), raw.begin() + kSkAt);
  Bytes chk = key_checksum(key);
  std::copy(chk.begin(), chk.end(), raw.begin() + kChkAt);
  std::string text = format("{}minisign unencrypted secret key\n{}\n", kCommentPrefix,
                            vo::vopack::b64_encode(raw));
  // Wipes the binary form only. The returned text still carries the key in base64, so the caller
  // has to wipe that too, as write_key_pair does.
  OPENSSL_cleanse(raw.data(), raw.size());
  return text;
}

// Reads an unencrypted minisign secret-key file. minisign leaves the checksum of an unencrypted
// key all zero; any other checksum must match.
Result<SecretKey> parse_secret_key_file(std::string_view text) {
  // Only the second line carries data. The first must exist, but its wording is not checked, so
  // any comment is accepted.
  size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return fail("not a minisign secret key file");
  std::string_view line = text.substr(lf + 1);
  // Without a final newline find gives npos, and substr then keeps the whole rest, so a file that
  // lacks its last line end still parses.
  line = line.substr(0, line.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  auto raw = vo::vopack::b64_decode(line);
  // The order of the tests matters: the size must be known to be 158 before any byte is indexed,
  // here and in all the checks below.
  if (!raw || raw->size() != kSecretKeySize || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return fail("not a minisign secret key file");
  Bytes& r = *raw;
  if (r[kKdfAlgAt] != 0 || r[kKdfAlgAt + 1] != 0)
    return fail("the secret key is encrypted; remove its password with `minisign -C -W`");
  if (r[kChkAlgAt] != 'B' || r[kChkAlgAt + 1] != '2') return fail("unsupported checksum function");
  SecretKey key;
  std::copy_n(r.begin() + kKeyIdAt, key.id.size(), key.id.begin());
  std::copy_n(r.begin() + kSkAt, key.sk.size(), key.sk.begin());
  // Both results are computed before the wipe below, because `r` refers to the decoded buffer
  // itself and reads as zeros afterwards. Wiping first would make every checksum look unset.
  bool unset = std::all_of(r.begin() + kChkAt, r.end(), [](std::uint8_t b) { return b == 0; });
  // The range from 126 to the end is exactly 32 bytes, the length of the digest, so std::equal
  // never runs past the temporary on the right. The checksum is recomputed from `key`, which is
  // why the copies come first.
  bool matches = std::equal(r.begin() + kChkAt, r.end(), key_checksum(key).begin());
  OPENSSL_cleanse(r.data(), r.size());
  if (!unset && !matches) return fail("the secret key's checksum does not match: damaged file");
  return key;
}

Result<SecretKey> new_key() {
  SecretKey key;
  std::array<std::uint8_t, 32> seed;
  // The id is random and not derived from the key. It only lets a signature name the key that made
  // it.
  if (Status s = random_bytes(key.id); !s) return s.take_error();
  if (Status s = random_bytes(seed); !s) return s.take_error();
  auto point = public_point(seed);
  if (!point) return point.take_error();
  std::copy(seed.begin(), seed.end(), key.sk.begin());
  // The second half must be the public point of this very seed, since public_key_file publishes it
  // without deriving it again.
  std::copy(point->begin(), point->end(), key.sk.begin() + 32);
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

// A signature file: prehashed signs the BLAKE2b-512 digest of the message ("ED"), legacy the
// message itself ("Ed"); the global signature covers the signature and the trusted comment.
Result<std::string> signature_file(const SecretKey& key, std::span<const std::uint8_t> message,
                                   bool legacy, std::string_view trusted_comment) {
  // Declared outside the branch because `message` is redirected to view it. Inside, it would be
  // destroyed before the signing call reads it.
  Bytes digest;
  if (!legacy) {
    auto d = blake2b512(message);
    if (!d) return d.take_error();
    digest = std::move(*d);
    message = digest;
  }
  auto sig = ed25519_sign(key.seed(), message);
  if (!sig) return sig.take_error();
  // The global signature covers the 64 raw signature bytes followed directly by the comment text.
  // The "trusted comment: " prefix, the algorithm letters and the key id are not part of it.
  Bytes covered(sig->begin(), sig->end());
  append(covered, bytes_of(trusted_comment));
  auto global = ed25519_sign(key.seed(), covered);
  if (!global) return global.take_error();
  // The second letter tells a verifier whether to hash the message first, so it must follow the
  // same `legacy` flag as the branch above. The line holds 2 + 8 + 64 = 74 bytes, or 100 base64
  // characters; the global signature's 64 bytes give 88.
  Bytes raw = {'E', static_cast<std::uint8_t>(legacy ? 'd' : 'D')};
  append(raw, key.id);
  append(raw, *sig);
  return format("{}signature from vo_keytool secret key\n{}\n{}{}\n{}\n", kCommentPrefix,
                vo::vopack::b64_encode(raw), kTrustedCommentPrefix, trusted_comment,
                vo::vopack::b64_encode(*global));
}

// --- Files --------------------------------------------------------------------------------------

std::string errno_text(const fs::path& path) {
  // Reads errno at the time of the call, so it has to run before any other system call can replace
  // the value.
  return format("{}: {}", path.string(), std::strerror(errno));
}

// Writes `data` to `path` with `mode`; with `exclusive`, fails when the file exists already (and so
// never changes the mode of, or exposes, an existing file).
Status write_file(const fs::path& path, std::string_view data, mode_t mode, bool exclusive) {
  // O_EXCL also fails on a symbolic link, even a dangling one. `mode` takes effect only when the
  // file is created, and is reduced by the umask; a truncated existing file keeps the mode it had.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return fail(errno_text(path));
  // write may accept only part of the data, so each round drops what was written and tries the
  // rest. A call interrupted by a signal is repeated with the same data. Empty data still leaves
  // an empty file.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is built before close, which could overwrite errno.
      std::string error = errno_text(path);
      ::close(fd);
      return fail(error);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return fail(errno_text(path));
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(errno_text(path));
  std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return fail(errno_text(path));
  return data;
}

// Creates `dir` with mode 0700 unless it exists.
Status make_private_dir(const fs::path& dir) {
  std::error_code ec;
  // The error is ignored on purpose: if the parents could not be made, the mkdir below fails and
  // reports it. Parents created here get the default mode, not 0700.
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // mkdir's mode is reduced by the umask, and chmod sets it exactly.
    if (::chmod(dir.c_str(), 0700) != 0) return fail(errno_text(dir));
    return {};
  }
  // errno is tested first, before is_directory makes system calls of its own. A folder that was
  // there already is accepted with its mode unchanged.
  if (errno == EEXIST && fs::is_directory(dir, ec)) return {};
  return fail(errno_text(dir));
}

// Looks at all paths before anything is written, so one leftover file stops the whole command.
// symlink_status does not follow links, so a dangling link counts as existing too. A file that
// appears after this check is still caught by the exclusive open in write_file.
Status refuse_existing(const std::vector<fs::path>& paths) {
  std::error_code ec;
  for (const fs::path& p : paths)
    if (fs::exists(fs::symlink_status(p, ec)))
      return fail(format("{}: already exists; nothing was written", p.string()));
  return {};
}

// --- Commands -----------------------------------------------------------------------------------

Status write_key_pair(const SecretKey& key, const fs::path& pub, const fs::path& sec) {
  if (Status s = write_file(pub, public_key_file(key), 0644, true); !s) return s;
  std::string text = secret_key_file(key);
  // The status is held back so that the text is wiped whether or not the write succeeded.
  Status s = write_file(sec, text, 0600, true);
  OPENSSL_cleanse(text.data(), text.size());
  return s;
}

Status generate(const fs::path& dir, std::string_view name) {
  // A slash would let the name lead out of `dir`, and an empty name would yield files called just
  // ".pub" and ".key".
  if (name.empty() || name.find('/') != std::string_view::npos)
    return fail(format("bad key name \"{}\"", name));
  fs::path pub = dir / (std::string(name) + ".pub"), sec = dir / (std::string(name) + ".key");
  if (Status s = refuse_existing({pub, sec}); !s) return s;
  if (Status s = make_private_dir(dir); !s) return s;
  auto key = new_key();
  if (!key) return key.take_error();
  return write_key_pair(*key, pub, sec);
}

// A CMake quoted argument holding `text`.
std::string cmake_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // These three would end the string, start an escape or start a variable reference in CMake.
    // Example: a$b" becomes "a\$b\"".
    if (c == '\\' || c == '"' || c == '$') out += '\\';
    out += c;
  }
  return out + "\"";
}

Result<std::string> salt_label() {
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string label;
  while (label.size() < 20) {
    std::uint8_t b;
    if (Status s = random_bytes({&b, 1}); !s) return s.take_error();
    // Bytes 248 to 255 are thrown away and drawn again, so the loop may take more than 20 draws.
    // Kept, they would map to A to H and give those letters five chances in 256 where the others
    // have four. Example: 61 gives 9, 62 wraps round to A.
    if (b < 248) label += kChars[b % 62];  // 248 = 4 × 62: no bias
  }
  return label;
}

Status demo(const fs::path& dir_arg) {
  // The paths end up in deployment.cmake, which may be read from another working directory, so
  // they must not depend on the current one.
  const fs::path dir = fs::absolute(dir_arg).lexically_normal();
  const fs::path manifest_pub = dir / "manifest.pub", manifest_key = dir / "manifest.key",
                 update_pub = dir / "update.pub", update_key = dir / "update.key",
                 secret_file = dir / "pack.secret", settings = dir / "deployment.cmake";
  if (Status s = refuse_existing(
          {manifest_pub, manifest_key, update_pub, update_key, secret_file, settings});
      !s)
    return s;
  if (Status s = make_private_dir(dir); !s) return s;

  // All keys, the label and the secret are made before the first write, so a failure of the random
  // source leaves no files behind.
  auto manifest = new_key();
  if (!manifest) return manifest.take_error();
  auto update = new_key();
  if (!update) return update.take_error();
  // Raw bytes rather than text: the file may contain zeros and line ends, and has no newline
  // added.
  std::string secret(32, '\0');
  auto label = salt_label();
  if (!label) return label.take_error();
  if (Status s = random_bytes({reinterpret_cast<std::uint8_t*>(secret.data()), secret.size()}); !s)
    return s;

  if (Status s = write_key_pair(*manifest, manifest_pub, manifest_key); !s) return s;
  if (Status s = write_key_pair(*update, update_pub, update_key); !s) return s;
  Status written = write_file(secret_file, secret, 0600, true);
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!written) return written;

  // deployment.cmake comes last: its presence says the deployment is complete.
  auto set = [](std::string_view var, std::string_view value) {
    return format("set({} {})\n", var, cmake_quoted(value));
  };
  // Each public key is its whole two-line file encoded in base64 once more, which makes it a
  // single line that fits a CMake string. The secrets appear only as file paths, so the file can
  // have mode 0644.
  std::string text =
      "# A demo deployment made by vo_keytool: throw-away keys and secret for local builds and\n"
      "# tests. Never use it for a release.\n" +
      set("VO_MANIFEST_PUBLIC_KEY", vo::vopack::b64_encode(bytes_of(public_key_file(*manifest)))) +
      set("VO_UPDATE_PUBLIC_KEY", vo::vopack::b64_encode(bytes_of(public_key_file(*update)))) +
      set("VO_PACK_SALT_LABEL", *label) + set("VO_PACK_SECRET_FILE", secret_file.string()) +
      set("VO_MANIFEST_SECRET_KEY_FILE", manifest_key.string()) +
      set("VO_UPDATE_SECRET_KEY_FILE", update_key.string());
  if (Status s = write_file(settings, text, 0644, true); !s) return s;
  std::cout << "vo_keytool: demo deployment written to " << settings.string() << "\n";
  return {};
}

Status sign(const fs::path& key_file, const fs::path& message_file, const fs::path& sig_file,
            bool legacy, std::optional<std::string> trusted_comment) {
  if (!trusted_comment)
    trusted_comment = format("timestamp:{}\tfile:{}", static_cast<long long>(std::time(nullptr)),
                             message_file.filename().string());
  // The format is line-based, so a line break would push the global signature off its line. The
  // test comes after the default is filled in because a file name can contain a line break too.
  if (trusted_comment->find_first_of("\r\n") != std::string::npos)
    return fail("the trusted comment must be a single line");
  auto key_text = read_file(key_file);
  if (!key_text) return key_text.take_error();
  auto key = parse_secret_key_file(*key_text);
  // Runs before the result is looked at, so the text is wiped for a rejected key as well.
  OPENSSL_cleanse(key_text->data(), key_text->size());
  if (!key) return fail(format("{}: {}", key_file.string(), key.error()));
  auto message = read_file(message_file);
  if (!message) return message.take_error();
  auto text = signature_file(*key, bytes_of(*message), legacy, *trusted_comment);
  if (!text) return text.take_error();
  // Both signatures are complete by now, so a failure before this point leaves an existing
  // signature file untouched. Signing again replaces the old one.
  return write_file(sig_file, *text, 0644, false);
}

constexpr const char* kUsage =
    "usage: vo_keytool demo <dir>\n"
    "       vo_keytool generate <dir> <name>\n"
    "       vo_keytool sign <secret key file> <message file> <signature file> [--legacy]\n"
    "                       [--trusted-comment TEXT]\n";

// Runs one command line; nullopt for a usage error.
std::optional<Status> run(std::vector<std::string> args) {
  if (args.empty()) return std::nullopt;
  const std::string command = args[0];
  args.erase(args.begin());
  // With a wrong number of arguments demo and generate fall through to the test for "sign" below
  // and end as usage errors.
  if (command == "demo" && args.size() == 1) return demo(args[0]);
  if (command == "generate" && args.size() == 2) return generate(args[0], args[1]);
  if (command != "sign") return std::nullopt;
  bool legacy = false;
  std::optional<std::string> trusted_comment;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--legacy") {
      legacy = true;
    } else if (args[i] == "--trusted-comment" && i + 1 < args.size()) {
      // The next argument is taken as it stands, even if it begins with "--"; when the option is
      // repeated the last one wins. As the final argument, without a value, it reaches the next
      // branch and is a usage error.
      trusted_comment = args[++i];
    } else if (args[i].starts_with("--")) {
      return std::nullopt;
    } else {
      // Options may stand before, between or after the files; only the order of the three files
      // counts. A file whose name begins with "--" has to be given as ./--name.
      files.push_back(args[i]);
    }
  }
  if (files.size() != 3) return std::nullopt;
  return sign(files[0], files[1], files[2], legacy, trusted_comment);
}

}  // namespace keytool

int main(int argc, char** argv) {
  try {
    auto status = keytool::run(std::vector<std::string>(argv + 1, argv + argc));
    // Two layers: an empty optional is a usage error, while a Status inside it tells whether the
    // command itself worked.
    if (!status) {
      std::cerr << keytool::kUsage;
      return 2;
    }
    if (!*status) {
      std::cerr << "vo_keytool: " << status->error() << "\n";
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    // Reached by what is thrown rather than returned, such as an fs::absolute failure or exhausted
    // memory.
    std::cerr << "vo_keytool: " << e.what() << "\n";
    return 1;
  }
}
