/*
 * Lowers the calling thread one step below normal Windows priority.
 */
#include "thread_priority.h"

#include <windows.h>

namespace qb {

void lower_this_thread_priority() noexcept { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

}  // namespace qb
