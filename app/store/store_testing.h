// Test helpers for the content store's stamps: what a stamp claims about its pack's bytes, checked
// against the bytes. Test code only; call from the test's thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/store/pack_stamps.h"
#include "app/store/store.h"
#include "app/store/store_layout.h"
#include "vopack/catalog.h"
#include "vopack/file_hash.h"
#include "vopack/manifest.h"

namespace vo::testing {

// The stamps of the store at `root` that claim what their pack's bytes lack, one text per fault.
// Only a stamp that its file still has claims anything: one with a digest claims that the file
// hashes to it; one with `manifest`'s records mark for the pack claims that every record of the
// pack in `manifest`'s catalog (fallback records included) verifies. A records mark of another
// manifest says nothing about this one's records and is not looked at.
inline std::vector<std::string> false_stamp_claims(const std::filesystem::path& root,
                                                   const vopack::Top& manifest) {
  std::vector<std::string> faults;
  std::shared_ptr<Store> store;  // opened for the first records mark
  for (const auto& [name, stamp] : load_packstat(root)) {
    const auto path = pack_path(root, name);
    const auto now = file_stamp(path);
    if (!now || *now != stamp.file) continue;
    if (!stamp.sha256.empty()) {
      const auto digest = vopack::file_sha256(path);
      if (!digest || *digest != stamp.sha256) {
        faults.push_back("the stamp of " + name + " claims a digest its bytes do not have");
      }
      continue;
    }
    if (stamp.records.empty() || !manifest.packs.contains(name) ||
        stamp.records != records_mark(manifest, name)) {
      continue;
    }
    if (!store) {
      auto catalog = load_catalog(root, manifest);
      if (!catalog) {
        faults.push_back("the catalog of the stamps' manifest: " + catalog.error());
        return faults;
      }
      store = open_store(root, std::move(catalog).value());
    }
    const vopack::Catalog& catalog = store->catalog();
    for (const auto& rec : catalog.recs) {
      for (const vopack::Rec* r : {&rec, static_cast<const vopack::Rec*>(rec.alt.get())}) {
        if (r != nullptr && catalog.pack_name(*r) == name && !store->verify_file(*r)) {
          faults.push_back("the stamp of " + name + " claims records its bytes do not hold (" +
                           std::string(rec.name.view()) + ")");
        }
      }
    }
  }
  return faults;
}

}  // namespace vo::testing
