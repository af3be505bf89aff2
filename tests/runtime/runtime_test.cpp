#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <stdexcept>

namespace quellbox::runtime {
namespace {

// Work left on another loop would keep that loop's thread, and so the process, alive.
Task<int> spread_work_then(std::vector<Executor> loops, bool fail) {
    for (const Executor& loop : loops) boost::asio::post(loop, [] {});
    if (fail) throw std::runtime_error("could not start");
    co_return 3;
}

TEST(RuntimeTest, MainTaskEndsEveryLoopWithItsStatus) {
    Runtime runtime(3);
    auto ended = runtime.run(spread_work_then(runtime.executors(), false));
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(*ended, 3);
}

TEST(RuntimeTest, ExceptionEscapingTheMainTaskEndsEveryLoopAndIsHandedBack) {
    Runtime runtime(3);
    auto ended = runtime.run(spread_work_then(runtime.executors(), true));
    ASSERT_FALSE(ended.has_value());
    try {
        std::rethrow_exception(ended.error());
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "could not start");
    }
}

}  // namespace
}  // namespace quellbox::runtime
