#pragma once
// The GUI thread's background slices (kept texts read, derived texts kept, items measured,
// texts case-folded) share one budget per turn of the event loop. Each slice alone took a few
// milliseconds, but several fall due in the same turn, and input and painting waited for
// their sum. GUI thread only.
#include <QtGlobal>

namespace qb::turn_budget {

// Milliseconds the slices of one turn may take together.
constexpr qint64 MS = 4;

// Whether the slices of the current turn have time left; the first question in a turn starts
// its clock. A slice asks after each step, so that it makes some progress in every turn.
bool left();

}  // namespace qb::turn_budget
