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

TEST(LineQueue, DropsNewLinesWhenFullAndAcceptsAgainOnceTaken) {
    LineQueue queue(2);
    EXPECT_TRUE(queue.push({{}, "a"}));
    EXPECT_TRUE(queue.push({{}, "b"}));
    EXPECT_FALSE(queue.push({{}, "c"}));
    EXPECT_THAT(texts(queue.take_all()), ::testing::ElementsAre("a", "b"));
    EXPECT_TRUE(queue.push({{}, "d"}));
    EXPECT_THAT(texts(queue.take_all()), ::testing::ElementsAre("d"));
}

TEST(LineQueue, ClosedQueueRefusesLinesButHandsOverWhatIsQueued) {
    LineQueue queue(4);
    queue.push({{}, "a"});
    queue.close();
    EXPECT_FALSE(queue.push({{}, "b"}));
    EXPECT_THAT(texts(queue.take_all()), ::testing::ElementsAre("a"));
    EXPECT_TRUE(queue.take_all().empty());
}

TEST(LineQueue, TakeWaitsForALine) {
    LineQueue queue(4);
    std::vector<std::string> taken;
    std::thread consumer([&] { taken = texts(queue.take_all()); });
    queue.push({{}, "late"});
    consumer.join();
    EXPECT_THAT(taken, ::testing::ElementsAre("late"));
}

}  // namespace
}  // namespace quellbox::log
