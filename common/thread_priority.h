#pragma once
// How much of a core the calling thread gets when threads want more than there are cores.

namespace qb {

// Lets the calling thread give way to the program's other threads: for workers that keep
// every core busy in the background, so that the thread that draws the windows and reads
// the keyboard runs as soon as it has something to do. Best effort; never throws.
void lower_this_thread_priority() noexcept;

}  // namespace qb
