// A manifest document for the tests of what reads one: a format 3 release with one pack by
// default. Test code only.
#pragma once

#include <string>

namespace vo::testing {

// A manifest document with the given format and packs member (a JSON object text).
inline std::string manifest_text(int format = 3,
                                 const std::string& packs = R"({"base":[10,"ab",""]})") {
  return R"({"format":)" + std::to_string(format) +
         R"(,"seq":4,"build":"b4","created":"c","live":"https://velmo.example","asset_base":"",)"
         R"("dirs":{},"packs":)" +
         packs + R"(,"shards":[],"groups":["g1"],"maps":{}})";
}

}  // namespace vo::testing
