/*
 * Turns a storage error into user-facing text chosen by its kind alone; the kind survives
 * rewording, so a second disk_failure would nest the prefix.
 */
#include "app/store/disk_failure.h"

#include "base/text.h"

namespace vo {

std::string disk_error_text(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::kDiskFull:
      return vo::format("disk: full ({})", error.text());
    case ErrorKind::kNotWritable:
      return vo::format("disk: not writable ({})", error.text());
    default:
      return error.text();
  }
}

Error disk_failure(const Error& error) {
  return error.reworded(disk_error_text(error));
}

}  // namespace vo
