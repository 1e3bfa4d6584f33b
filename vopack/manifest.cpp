/*
 * Turns the JSON text of the two documents into Top and Latest values. Both entry points go
 * through read_document, which owns the reader and the value; json::read_struct matches names
 * against a field table and hands the index to a switch that reads that field. Nested values use
 * the list, map and tuple helpers. A false return from any of these passes straight up, and
 * read_document turns it into the reader's error text.
 */
#include "vopack/manifest.h"

#include <array>

namespace vo::vopack {

namespace {

// A name's position is its case number in read_top_field: "dirs" is at 6 and fills top.dirs.
// Change the order here and in the switch together.
constexpr std::array<std::string_view, 11> kTopFields = {"format", "seq",        "build", "created",
                                                         "live",   "asset_base", "dirs",  "packs",
                                                         "shards", "groups",     "maps"};

constexpr std::array<std::string_view, 6> kLatestFields = {"format",   "seq", "build",
                                                           "manifest", "sig", "size"};

bool read_top_field(json::Reader& r, Top& top, size_t field) {
  switch (field) {
    case 0:
      return r.read_u32(top.format);
    case 1:
      return r.read_u64(top.seq);
    case 2:
      return r.read_string(top.build);
    case 3:
      return r.read_string(top.created);
    case 4:
      return r.read_string(top.live);
    case 5:
      return r.read_string(top.asset_base);
    case 6:
      return read_string_map(r, top.dirs);
    case 7:
      top.packs.clear();
      return json::read_map(r, [&](std::string_view key) {
        PackInfo info;
        if (!read_pack_info(r, info)) return false;
        top.packs.insert_or_assign(std::string(key), std::move(info));
        return true;
      });
    case 8:
      top.shards.clear();
      return json::read_seq(r, [&] {
        ShardRef ref;
        if (!read_shard_ref(r, ref)) return false;
        top.shards.push_back(std::move(ref));
        return true;
      });
    case 9:
      return read_string_list(r, top.groups);
    // Index 10, "maps", lands here, as would any name appended to kTopFields without a case of its
    // own.
    default:
      top.maps.clear();
      return json::read_map(r, [&](std::string_view key) {
        std::vector<std::string> names;
        if (!read_string_list(r, names)) return false;
        top.maps.insert_or_assign(std::string(key), std::move(names));
        return true;
      });
  }
}

bool read_latest_field(json::Reader& r, Latest& latest, size_t field) {
  switch (field) {
    case 0:
      return r.read_u32(latest.format);
    case 1:
      return r.read_u64(latest.seq);
    case 2:
      return r.read_string(latest.build);
    case 3:
      return r.read_string(latest.manifest);
    case 4:
      return r.read_string(latest.sig);
    default:
      return r.read_u64(latest.size);
  }
}

// Runs `read` over the whole text as one document followed only by whitespace.
template <class T, class Read>
Result<T> read_document(std::string_view bytes, Read&& read) {
  json::Reader r(bytes);
  T value;
  // finish runs only after a successful read; if either fails, the partly filled value is dropped.
  if (!read(r, value) || !r.finish()) return fail(r.error());
  return value;
}

}  // namespace

bool read_string_list(json::Reader& r, std::vector<std::string>& out) {
  out.clear();
  return json::read_seq(r, [&] {
    // The element is added before it is read, so a failed read leaves an extra last entry; out is
    // meaningful only when the result is true.
    out.emplace_back();
    return r.read_string(out.back());
  });
}

bool read_string_map(json::Reader& r, std::map<std::string, std::string, std::less<>>& out) {
  out.clear();
  std::string value;
  return json::read_map(r, [&](std::string_view key) {
    if (!r.read_string(value)) return false;
    // value is reused for the next entry, so it is copied into the map; a repeated key would
    // replace the earlier entry.
    out.insert_or_assign(std::string(key), value);
    return true;
  });
}

bool read_pack_info(json::Reader& r, PackInfo& out) {
  // Position alone selects the field: 0 is size, 1 is sha256, 2 is group.
  return json::read_tuple_struct(r, "PackInfo", 3, [&](size_t i) {
    switch (i) {
      case 0:
        return r.read_u64(out.size);
      case 1:
        return r.read_string(out.sha256);
      default:
        return r.read_string(out.group);
    }
  });
}

bool read_shard_ref(json::Reader& r, ShardRef& out) {
  return json::read_tuple_struct(r, "ShardRef", 2, [&](size_t i) {
    return i == 0 ? r.read_string(out.id) : r.read_u32(out.count);
  });
}

Result<Top> read_top(std::string_view bytes) {
  return read_document<Top>(bytes, [](json::Reader& r, Top& top) {
    return json::read_struct(r, "Top", kTopFields,
                             [&](size_t field) { return read_top_field(r, top, field); });
  });
}

Result<Latest> read_latest(std::string_view bytes) {
  return read_document<Latest>(bytes, [](json::Reader& r, Latest& latest) {
    return json::read_struct(r, "Latest", kLatestFields,
                             [&](size_t field) { return read_latest_field(r, latest, field); });
  });
}

}  // namespace vo::vopack
