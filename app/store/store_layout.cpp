/*
 * Builds every path below the content root by joining strings, without touching the disk;
 * index_path alone checks its input, the other two functions use the name as given.
 */
#include "app/store/store_layout.h"

#include <string>

#include "vopack/shard.h"

namespace vo {

fs::path state_dir(const fs::path& root) {
  return root / "state";
}

fs::path pack_path(const fs::path& root, std::string_view name) {
  // The suffix is appended as text because replace_extension would cut a name at its last dot.
  std::string file(name);
  file += ".vop";
  return root / "packs" / file;
}

fs::path partial_path(const fs::path& root, std::string_view name) {
  std::string file(name);
  file += ".part";
  return root / "packs" / file;
}

Result<fs::path> index_path(const fs::path& root, std::string_view shard_id) {
  if (!vopack::is_shard_id(shard_id)) return vopack::shard_hash_mismatch(shard_id);
  std::string file(shard_id);
  file += ".json.gz";
  return state_dir(root) / "index" / file;
}

}  // namespace vo
