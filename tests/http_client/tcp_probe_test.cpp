#include "http_client/tcp_probe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "http_client/name_resolver.hpp"
#include "support/mock_server.hpp"

namespace quellbox::http {

using runtime::Task;

namespace {

namespace asio = boost::asio;
using Kind = TcpProbeOutcome::Kind;

TcpProbeOutcome probe(std::string target, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    asio::io_context context;
    auto outcome = asio::co_spawn(context, probe_tcp(std::move(target), deadline), asio::use_future);
    context.run();
    return outcome.get();
}

TEST(TcpProbeTest, OutcomesOnLoopback) {
    testing::MockServer listening(
        [](const testing::RecordedRequest&) { return testing::MockReply::full(200, ""); });
    EXPECT_EQ(probe("127.0.0.1:" + std::to_string(listening.port())).kind, Kind::Reachable);

    TcpProbeOutcome refused = probe("127.0.0.1:" + std::to_string(testing::refusing_port()));
    EXPECT_EQ(refused.kind, Kind::Unreachable);
    EXPECT_EQ(refused.message, "Connection refused");

    TcpProbeOutcome two_ports = probe("127.0.0.1:8080:443");
    EXPECT_EQ(two_ports.kind, Kind::Unreachable);
    EXPECT_FALSE(two_ports.message.empty());

    testing::UnansweredListener silent;
    EXPECT_EQ(probe("127.0.0.1:" + std::to_string(silent.port()), std::chrono::milliseconds(200)).kind,
              Kind::TimedOut);
}

// A name lookup that does not answer until the test lets it, as a name server that stopped responding.
class HungLookup {
  public:
    ~HungLookup() { release(); }

    std::shared_ptr<NameResolver> resolver() {
        return std::make_shared<NameResolver>([answer = answered_, calls = calls_](const std::string&) {
            ++*calls;
            answer.wait();
            return std::expected<std::vector<std::string>, std::string>(
                std::vector<std::string>{"127.0.0.1"});
        });
    }
    int calls() const { return *calls_; }
    void release() {
        if (!released_) answer_.set_value();
        released_ = true;
    }

  private:
    std::promise<void> answer_;
    std::shared_future<void> answered_ = answer_.get_future().share();
    bool released_ = false;
    std::shared_ptr<std::atomic<int>> calls_ = std::make_shared<std::atomic<int>>(0);
};

TEST(TcpProbeTest, HungResolverTimesOutWhileTheLoopServesOtherWork) {
    testing::MockServer listening(
        [](const testing::RecordedRequest&) { return testing::MockReply::full(200, ""); });
    HungLookup hung;
    asio::io_context context;
    std::vector<std::string> finished;  // in completion order; touched by the loop's thread only
    auto hung_probe = asio::co_spawn(
        context,
        [&]() -> Task<TcpProbeOutcome> {
            auto outcome =
                co_await probe_tcp("upstream.example:443", std::chrono::seconds(2), hung.resolver());
            finished.push_back("hung");
            co_return outcome;
        },
        asio::use_future);
    auto other_probe = asio::co_spawn(
        context,
        [&]() -> Task<TcpProbeOutcome> {
            auto outcome =
                co_await probe_tcp("127.0.0.1:" + std::to_string(listening.port()), std::chrono::seconds(5));
            finished.push_back("other");
            co_return outcome;
        },
        asio::use_future);

    context.run();

    EXPECT_EQ(other_probe.get().kind, Kind::Reachable);
    EXPECT_EQ(hung_probe.get().kind, Kind::TimedOut);
    EXPECT_EQ(finished, (std::vector<std::string>{"other", "hung"}));
    EXPECT_EQ(hung.calls(), 1);
}

// However many probes wait on a name that hangs, they share one lookup, and each leaves at its deadline.
TEST(TcpProbeTest, ProbesOfAHungNameShareOneLookup) {
    HungLookup hung;
    const auto resolver = hung.resolver();
    asio::io_context context;
    std::vector<std::future<TcpProbeOutcome>> outcomes;
    for (int i = 0; i < 50; ++i) {
        outcomes.push_back(asio::co_spawn(
            context, probe_tcp("upstream.example:443", std::chrono::milliseconds(300), resolver),
            asio::use_future));
    }

    context.run();

    for (auto& outcome : outcomes) EXPECT_EQ(outcome.get().kind, Kind::TimedOut);
    EXPECT_EQ(hung.calls(), 1);
}

}  // namespace
}  // namespace quellbox::http
