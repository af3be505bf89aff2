#pragma once
// Starting a task that nobody waits for: it runs on its own on the executor, and what it leaves
// behind is its own business.

#include "runtime/task.hpp"

namespace quellbox::runtime {

void spawn_detached(Executor executor, Task<void> task);

}  // namespace quellbox::runtime
