// The stamps that let a check take a pack's file without reading it: what each pack file's size
// and time were when its bytes were last verified, and what they were verified against, kept in
// two state files below the content root:
//   state/packstat.json     PackStat's stamps: {"name":[size,mtime_ns],...}, compact
//   state/packdigests.json  what each stamp was verified against:
//                           {"name":[size,mtime_ns,"sha256 hex"],...}, compact; for a pack
//                           verified record by record "records:<mark>" in place of the digest
// A missing or damaged state file is never an error: it reads as an empty map.
//
// A stamp certifies a pack's bytes against one digest only. The size and time of a file say that
// it has not changed since it was verified, not which release's bytes it holds: after an upgrade
// a pack of the same name and size may hold other bytes. So each stamp carries the SHA-256 its
// file was verified against, and a manifest accepts a stamped pack only when its own digest for
// the pack is that one (pack_intact). The digests live beside state/packstat.json rather than in
// it, so that its form stays the one every launcher reads: an older launcher keeps reading and
// writing its stamps as before and ignores state/packdigests.json. A digest counts only while
// its entry there holds the very stamp state/packstat.json holds; a stamp that an older launcher
// wrote (or rewrote) therefore reads as one whose digest is unknown, which vouches for no
// manifest: the check hashes such a pack once and records its digest (classify_packs). Because
// a digest pairs only with the stamp beside it, a crash or a full disk between the writes of the
// two files costs a hash at the next check, never a wrong acceptance.
//
// A pack that the repair mended in place was verified record by record, not as a whole: the bytes
// between its records were neither fetched nor checked (after a pack grew they are zeros), so its
// file need not hash to the manifest's digest, and no digest is recorded for it. Its stamp holds
// a records mark instead (records_mark: the pack's size and digest and the shard files that list
// its records), written as "records:<mark>" where the digest would stand. A check whose manifest
// gives the same mark accepts the pack without reading it; any other manifest, an upgrade that
// leaves the pack's digest as it was included, hashes it. An older launcher that reads
// state/packdigests.json takes the text for a digest that no manifest names, and hashes the pack.
//
// Every function is a plain blocking file operation with no state of its own, callable from any
// thread. Writers of one file must not overlap (they share its temporary file): every
// load-change-save of state/packstat.json holds packstat_lock().
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "vopack/manifest.h"

namespace vo {

namespace fs = std::filesystem;
using u128 = unsigned __int128;

// Size and modification time (nanoseconds since the Unix epoch) of a file.
struct FileStamp {
  std::uint64_t size = 0;
  u128 mtime = 0;
  bool operator==(const FileStamp&) const = default;
};

// A pack's stamp: its file had `file` when its bytes were verified in full against the manifest
// digest `sha256` (64 lowercase hex digits), or, with `sha256` empty, when every record of the
// pack verified against the manifest whose records_mark for the pack is `records`. Both are
// empty when neither is known (a stamp an older launcher wrote): such a stamp vouches for no
// manifest.
struct PackStamp {
  PackStamp() = default;
  PackStamp(FileStamp file, std::string sha256, std::string records = {})
      : file(file), sha256(std::move(sha256)), records(std::move(records)) {}

  FileStamp file;
  std::string sha256;
  std::string records;
  bool operator==(const PackStamp&) const = default;
};

// Pack name to the stamp its file had when it was last verified in full.
using PackStat = std::unordered_map<std::string, PackStamp>;

// The process-wide lock around every load-change-save of state/packstat.json.
std::mutex& packstat_lock();

// Size and modification time of `path` (symbolic links followed); none when the metadata cannot be
// read or the time lies before the epoch.
std::optional<FileStamp> file_stamp(const fs::path& path);

// The stamp of the file at `path` as verified against `sha256`; none when file_stamp gives none.
std::optional<PackStamp> verified_stamp(const fs::path& path, std::string_view sha256);

// What a record-by-record verification of pack `name` against `manifest` vouches for, as 64
// lowercase hex digits: the SHA-256 of the pack's name, its size and digest in the manifest, and
// the ids of the manifest's shard files in order (the ids name the shards' content, and the shards
// list the pack's records). Two manifests give the same mark only when they give the pack the
// same size, digest and shard files.
std::string records_mark(const vopack::Top& manifest, std::string_view name);

// The stamp of the file at `path` as verified record by record, with `mark` (records_mark); none
// when file_stamp gives none.
std::optional<PackStamp> records_stamp(const fs::path& path, std::string_view mark);

// Whether the pack's file still has the stamp recorded for it, that stamp was verified as a whole
// against `expected`'s digest, and the file has `expected`'s size. Reads only metadata.
bool pack_intact(const fs::path& root, const PackStat& stat, std::string_view name,
                 const vopack::PackInfo& expected);

// Whether `manifest` may take the pack's file as it is: it still has the stamp recorded for it
// and the manifest's size, and that stamp was verified against the manifest's digest for the
// pack, or record by record with the manifest's records_mark for it. False for a name the
// manifest does not hold. Reads only metadata.
bool pack_intact(const fs::path& root, const PackStat& stat, std::string_view name,
                 const vopack::Top& manifest);

// Whether the pack's file still has the stamp recorded for it and `expected`'s size, but what
// that stamp was verified against is not known: the file is unchanged since some launcher
// verified it, against a release that cannot be told. Reads only metadata.
bool stamp_without_digest(const fs::path& root, const PackStat& stat, std::string_view name,
                          const vopack::PackInfo& expected);

// state/packstat.json with the digests of state/packdigests.json whose stamps agree; an empty map
// when state/packstat.json is missing or damaged in any way, no digests when
// state/packdigests.json is.
PackStat load_packstat(const fs::path& root);

// Writes state/packdigests.json, then state/packstat.json, each atomically; failures are
// ignored. Hold packstat_lock().
void save_packstat(const fs::path& root, const PackStat& stat);

// Under packstat_lock: reloads state/packstat.json, puts every entry of `stamps` into it and saves
// it, so that stamps another writer saved meanwhile are kept. Failures are ignored.
void merge_stamps(const fs::path& root, const PackStat& stamps);

// The file forms, for tests and tools. packstat_json writes the stamps alone; parse_packstat gives
// stamps without digests; packdigests_json writes the entries whose digest or records mark is
// known, and parse_packdigests gives them back.
std::string packstat_json(const PackStat& stat);
std::optional<PackStat> parse_packstat(std::string_view text);
std::string packdigests_json(const PackStat& stat);
std::optional<PackStat> parse_packdigests(std::string_view text);

}  // namespace vo
