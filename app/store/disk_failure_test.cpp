#include "app/store/disk_failure.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/result.h"

namespace vo {
namespace {

TEST(DiskFailureTest, DiskErrorTextsFollowTheErrorsKind) {
  const struct {
    int code;
    ErrorKind kind;
    const char* want;
  } cases[] = {
      {ENOSPC, ErrorKind::kDiskFull, "disk: full (No space left on device (os error 28))"},
      {EDQUOT, ErrorKind::kDiskFull, "disk: full (Disk quota exceeded (os error 122))"},
      {EACCES, ErrorKind::kNotWritable, "disk: not writable (Permission denied (os error 13))"},
      {EPERM, ErrorKind::kNotWritable, "disk: not writable (Operation not permitted (os error 1))"},
      {EROFS, ErrorKind::kNotWritable, "disk: not writable (Read-only file system (os error 30))"},
      // On Linux 39 and 112 mean other things, not a full disk: local failures told as they are.
      {ENOTEMPTY, ErrorKind::kLocal, "Directory not empty (os error 39)"},
      {EHOSTDOWN, ErrorKind::kLocal, "Host is down (os error 112)"},
      {ENOENT, ErrorKind::kLocal, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const Error error = os_error(c.code);
    EXPECT_EQ(error.kind(), c.kind) << c.code;
    EXPECT_EQ(disk_error_text(error), c.want);
    const Error reported = disk_failure(error);
    EXPECT_EQ(reported.text(), c.want);
    EXPECT_EQ(reported.kind(), c.kind);
    EXPECT_EQ(reported.os_code(), c.code);
  }
  EXPECT_EQ(disk_error_text(fail("failed to write whole buffer")), "failed to write whole buffer");
  // The kind decides, not the code: a full disk reported without one is still full.
  EXPECT_EQ(disk_error_text(fail(ErrorKind::kDiskFull, "quota")), "disk: full (quota)");
}

}  // namespace
}  // namespace vo
