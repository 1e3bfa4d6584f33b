// The worker pool: every parallel loop of the application runs through it (the catalog's load and
// its name search's build, the repair's verification, the seed import). It runs on oneTBB; a build
// with ThreadSanitizer runs the same loops on plain threads instead, whose start and join it sees
// (it cannot see the hand-overs inside the uninstrumented oneTBB library), so that every loop body
// is checked there. What the bodies share is the same either way.
//
// Thread safety: every function may be called from any thread, a loop's own bodies included (a
// body may run a loop of its own). A loop returns when every body has returned; what the bodies
// wrote is then visible to the caller.
#pragma once

#include <cstddef>
#include <functional>

namespace vo {

// A loop's body: called once with each index of the loop.
using IndexBody = std::function<void(std::size_t)>;

// How many bodies the pool runs at a time.
std::size_t pool_threads();

// Calls body(i) for every i in [0, n), each on a task of its own, several at a time: for a few
// items of much work each (shards, pieces of a build). The first exception a body throws is
// passed on.
void for_each_index(std::size_t n, const IndexBody& body);

// Calls body(i) for every i in [0, n), several at a time, the pool gathering neighbouring indices
// into tasks as it balances the load: for many items of little work each (a pack's records). The
// first exception a body throws is passed on.
void for_each_index_grouped(std::size_t n, const IndexBody& body);

}  // namespace vo
