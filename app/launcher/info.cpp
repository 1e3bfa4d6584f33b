#include "app/launcher/info.h"

#include "app/launcher/settings.h"
#include "app/store/free_space.h"
#include "app/store/state_files.h"
#include "base/env.h"
#include "base/text.h"
#include "base/version.h"

namespace vo {

std::string to_json(const Info& info) {
  std::string out = "{\"install_dir\":";
  append_json_string(out, info.install_dir);
  out += ",\"build\":";
  append_json_string(out, info.build);
  out += ",\"seq\":" + std::to_string(info.seq) + ",\"launcher\":";
  append_json_string(out, info.launcher);
  out += ",\"lang\":";
  append_json_string(out, info.lang);
  out += ",\"os\":";
  append_json_string(out, info.os);
  out += info.autoplay ? ",\"autoplay\":true" : ",\"autoplay\":false";
  out += ",\"free\":" + std::to_string(info.free) + "}";
  return out;
}

Info gather_info(const std::filesystem::path& settings_file) {
  Info info;
  const std::filesystem::path root = resolve_install_dir(settings_file);
  info.install_dir = display_text(root);
  if (auto current = load_current(root)) {
    info.build = current->top.build;
    info.seq = current->top.seq;
  }
  info.launcher = std::string(kVersion);
  info.lang = load_settings(settings_file).lang.value_or("");
  info.os = std::string(kPlatformName);
  const auto autoplay = env_text("VO_AUTOPLAY");
  info.autoplay = autoplay && !autoplay->empty();
  info.free = available_bytes_near(root);
  return info;
}

}  // namespace vo
