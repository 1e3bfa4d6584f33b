// The end of the application: no thread outlives what it uses.
//
// The threads beside the main thread, who starts them and what they hold:
//   - the check: started by the `check` command (start_check) on AppState::threads, at most one
//     at a time (AppState::busy); it holds the AppState by handle, the page-event function
//     (which reaches the shell) and, through its context, a copy of the HTTP client.
//   - the HD downloader: started by the check thread (hd::spawn) on AppState::threads, at most
//     one (Hd::running); it holds the Hd by handle, the page-event function, a copy of the HTTP
//     client and, for each pass, a handle to its Store.
//   - the game's requests: one thread each, started by the velmo scheme handler on
//     AppState::threads; each holds its request, its responder (which reaches the shell) and
//     the running Game by handle.
//   - the shell's own asynchronous runtime and blocking-task pool belong to the shell, which
//     joins them when it is destroyed.
//
// How the application ends: when the shell's event loop has ended (its last window closed, or an
// exit was asked for), run() calls end_application before anything is destroyed. It raises
// AppState::stop, closes AppState::threads (nothing new starts: a check that finishes now starts
// no HD downloader) and waits up to kQuitBound for every thread's body to return, then joins them.
// Only after that are the shell, the AppState with its HTTP client, and the process's static
// objects (the HTTP and TLS libraries' globals among them) destroyed. At AppState::stop the HD
// downloader leaves its transfer after the chunk in hand, with its partial file flushed and kept;
// a check leaves its request at once (a pack's partial file flushed and kept) and ends without
// another try; the self-updater's download ends as well, so the shell's blocking pool does not
// wait for it; a request ends when it has answered (a stalled upstream within the HTTP client's
// stall limit). When a thread
// outlasts the bound, the process ends at once with the loop's status (std::_Exit) and nothing
// is destroyed under the thread; the store stays resumable, because partial pack files are kept
// and state files are only ever replaced by an atomic rename.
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
