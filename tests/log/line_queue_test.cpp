/*
 * Checks a queue of log lines that is bounded by both line count and bytes: push returns false
 * instead of waiting when a line does not fit, and take_all hands over everything queued, in
 * order.
 */
#include "log/line_queue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quellbox::log {
namespace {

std::vector<std::string> texts(const std::vector<QueuedLine>& lines) {
    std::vector<std::string> out;
    for (const QueuedLine& line : lines) out.push_back(line.text);
    return out;
}

// Large enough that the byte bound plays no part in the tests using it.
constexpr std::size_t kRoomy = 1 << 20;

TEST(LineQueue, DropsNewLinesWhenFullAndAcceptsAgainOnceTaken) {
    LineQueue queue({.lines = 2, .bytes = kRoomy});
    EXPECT_TRUE(queue.push({{}, "a"}));
    EXPECT_TRUE(queue.push({{}, "b"}));
    EXPECT_FALSE(queue.push({{}, "c"}));
    EXPECT_THAT(texts(queue.take_all()), ::testing::ElementsAre("a", "b"));
    EXPECT_TRUE(queue.push({{}, "d"}));
    EXPECT_THAT(texts(queue.take_all()), ::testing::ElementsAre("d"));
}

// 6 + 5 = 11 bytes is refused, yet 6 + 4 = 10 then fits: a refused line takes up no room, and a
// line may fill the bound exactly.
TEST(LineQueue, DropsALineThatWouldPassTheByteBoundWhateverTheLineCount) {
    LineQueue queue({.lines = 1000, .bytes = 10});
    EXPECT_TRUE(queue.push({{}, "123456"}));
    EXPECT_FALSE(queue.push({{}, "12345"}));  // 11 bytes in all
    EXPECT_TRUE(queue.push({{}, "1234"}));    // exactly 10
    EXPECT_FALSE(queue.push({{}, "x"}));
    EXPECT_FALSE(queue.push({{}, std::string(2 << 20, 'm')}));
    EXPECT_THAT(texts(queue.take_all()), ::testing::ElementsAre("123456", "1234"));
    // Taking frees the bytes.
    EXPECT_TRUE(queue.push({{}, "0123456789"}));
}

TEST(LineQueue, ClosedQueueRefusesLinesButHandsOverWhatIsQueued) {
    LineQueue queue({.lines = 4, .bytes = kRoomy});
    queue.push({{}, "a"});
    queue.close();
    EXPECT_FALSE(queue.push({{}, "b"}));
    EXPECT_THAT(texts(queue.take_all()), ::testing::ElementsAre("a"));
    // Returns empty at once: after close there is nothing left to wait for.
    EXPECT_TRUE(queue.take_all().empty());
}

// Either order of the threads passes: take_all waits if it comes first and otherwise finds the
// line. The join must come before taken is read, as the consumer writes it.
TEST(LineQueue, TakeWaitsForALine) {
    LineQueue queue({.lines = 4, .bytes = kRoomy});
    std::vector<std::string> taken;
    std::thread consumer([&] { taken = texts(queue.take_all()); });
    queue.push({{}, "late"});
    consumer.join();
    EXPECT_THAT(taken, ::testing::ElementsAre("late"));
}

}  // namespace
}  // namespace quellbox::log
