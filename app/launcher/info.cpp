/*
 * Gathers the launcher's install details into an Info and renders that record as one JSON object.
 * gather_info resolves the install folder first, because the installed manifest and the free space
 * are both looked up from it.
 */
#include "app/launcher/info.h"

#include "app/launcher/settings.h"
#include "app/store/free_space.h"
#include "app/store/state_documents.h"
#include "base/file_io.h"
#include "base/json_writer.h"
#include "base/version.h"

namespace vo {

std::string to_json(const Info& info) {
  json::Writer w;
  w.begin_object();
  w.key("install_dir").string(info.install_dir);
  w.key("build").string(info.build);
  w.key("seq").number(info.seq);
  w.key("launcher").string(info.launcher);
  w.key("lang").string(info.lang);
  w.key("os").string(info.os);
  w.key("autoplay").boolean(info.autoplay);
  w.key("free").number(info.free);
  w.end_object();
  return std::move(w).text();
}

Info gather_info(const std::filesystem::path& settings_file, const Options& options) {
  Info info;
  const std::filesystem::path root = resolve_install_dir(settings_file, options);
  info.install_dir = path_text(root);
  // With no current manifest, build stays "" and seq stays 0; the reply is still complete.
  if (auto current = load_current(root)) {
    info.build = current->top.build;
    info.seq = current->top.seq;
  }
  info.launcher = std::string(kVersion);
  info.lang = load_settings(settings_file).lang.value_or("");
  info.os = std::string(kPlatformName);
  const auto& autoplay = options.autoplay;
  // The text's meaning is not read: "0" counts as set, just as "1" does.
  info.autoplay = autoplay && !autoplay->empty();
  info.free = available_bytes_near(root);
  return info;
}

}  // namespace vo
