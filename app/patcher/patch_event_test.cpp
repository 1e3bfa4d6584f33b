/*
 * Pins the exact JSON of one record, then changes its speed alone to cover infinity, NaN and a
 * fraction.
 */
#include "app/patcher/patch_event.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace vo {
namespace {

TEST(PatchEventTest, PatchProgressKeysInOrderAndNonFiniteSpeedAsNull) {
  PatchProgress p{"download", 5, 10, 250000, "b\"7", 7, 0, ""};
  // A whole speed keeps its ".0", and the quote inside the build is escaped.
  EXPECT_EQ(to_json(p),
            R"({"phase":"download","done":5,"total":10,"speed":250000.0,"build":"b\"7","seq":7,)"
            R"("files":0,"msg":""})");
  p.speed = INFINITY;
  EXPECT_NE(to_json(p).find(R"("speed":null,)"), std::string::npos);
  p.speed = NAN;
  EXPECT_NE(to_json(p).find(R"("speed":null,)"), std::string::npos);
  p.speed = 0.5;
  EXPECT_NE(to_json(p).find(R"("speed":0.5,)"), std::string::npos);
}

}  // namespace
}  // namespace vo
