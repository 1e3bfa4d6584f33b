// How a storage failure is told to the user: "disk: ..." is what the launcher page keys on for a
// full disk or an unwritable place. Storage failures are the store's, so their texts are too: the
// check's steps, every pack transfer and the install-folder move word theirs here. Pure functions;
// callable from any thread.
#pragma once

#include <string>

#include "base/result.h"

namespace vo {

// "disk: full ({})" for an error of kind kDiskFull (ENOSPC, EDQUOT), "disk: not writable ({})" for
// kNotWritable (EACCES, EPERM, EROFS), else the error's own text; {} is the error's text
// ("<description> (os error N)").
std::string disk_error_text(const Error& error);

// A storage failure as it is reported: the text of disk_error_text, kind and code kept.
Error disk_failure(const Error& error);

}  // namespace vo
