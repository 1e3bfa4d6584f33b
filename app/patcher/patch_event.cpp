/*
 * Turns a progress record into one JSON object, written key by key, so the order of the calls is
 * the order in the payload.
 */
#include "app/patcher/patch_event.h"

#include "base/json_writer.h"

namespace vo {

std::string to_json(const PatchProgress& p) {
  json::Writer w;
  w.begin_object();
  w.key("phase").string(p.phase);
  w.key("done").number(p.done);
  w.key("total").number(p.total);
  w.key("speed").number(p.speed);
  w.key("build").string(p.build);
  w.key("seq").number(p.seq);
  w.key("files").number(p.files);
  w.key("msg").string(p.msg);
  w.end_object();
  return std::move(w).text();
}

}  // namespace vo
