// The end of the application: no thread outlives what it uses. Which threads there are, what
// each holds and how the stop signal ends them is told once, in ARCHITECTURE.md ("Threads and
// the stop"). In short: end_application raises AppState::stop, closes AppState::threads, waits up
// to kQuitBound for every thread and joins them; only then is anything destroyed. A thread that
// outlasts the bound is never torn down: the process ends at once (std::_Exit).
//
// Called on the main thread, once, after the event loop has ended.
#pragma once

#include <chrono>

namespace vo {

class AppState;

// How long the end of the application waits for its threads: the HD downloader needs at most
// one chunk and one rate-limit sleep (1 s) and a flush of its partial file.
inline constexpr std::chrono::milliseconds kQuitBound{3000};

// Raises AppState::stop and waits for the threads of AppState::threads: true when every one ended
// and was joined within `bound`, false when one still runs.
bool stop_threads(AppState& app, std::chrono::milliseconds bound = kQuitBound);

// The end after the event loop ended with `status`: returns `status` when every thread has
// ended; otherwise ends the process at once with `status`, destroying nothing.
int end_application(AppState& app, int status);

}  // namespace vo
