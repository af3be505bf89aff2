#include "runtime/spawn_detached.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace quellbox::runtime {

void spawn_detached(Executor executor, Task<void> task) {
    boost::asio::co_spawn(std::move(executor), std::move(task), boost::asio::detached);
}

}  // namespace quellbox::runtime
