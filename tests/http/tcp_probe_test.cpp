#include "http/tcp_probe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "support/mock_server.hpp"

namespace quellbox::http {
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
    testing::MockServer listening([](const testing::RecordedRequest&) { return testing::MockReply::full(200, ""); });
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

// A resolver that does not answer until the test lets it, as a name server that stopped responding.
class HungResolver {
public:
    ~HungResolver() { release(); }

    NameResolver resolver() {
        return [answer = answered_, calls = calls_](const std::string&, const std::string&) {
            ++*calls;
            answer.wait();
            return std::expected<std::vector<ResolvedAddress>, std::string>(
                std::vector<ResolvedAddress>{{"127.0.0.1", 9}});
        };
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

// Resolutions left over from an earlier test end once their resolver is released.
void wait_for_no_pending_resolutions() {
    while (pending_resolutions() != 0) std::this_thread::yield();
}

TEST(TcpProbeTest, HungResolverTimesOutWhileTheLoopServesOtherWork) {
    wait_for_no_pending_resolutions();
    testing::MockServer listening([](const testing::RecordedRequest&) { return testing::MockReply::full(200, ""); });
    HungResolver hung;
    asio::io_context context;
    std::vector<std::string> finished;  // in completion order; touched by the loop's thread only
    auto hung_probe = asio::co_spawn(
        context,
        [&]() -> Task<TcpProbeOutcome> {
            auto outcome = co_await probe_tcp("upstream.example:443", std::chrono::seconds(2), hung.resolver());
            finished.push_back("hung");
            co_return outcome;
        },
        asio::use_future);
    auto other_probe = asio::co_spawn(
        context,
        [&]() -> Task<TcpProbeOutcome> {
            auto outcome = co_await probe_tcp("127.0.0.1:" + std::to_string(listening.port()), std::chrono::seconds(5));
            finished.push_back("other");
            co_return outcome;
        },
        asio::use_future);

    context.run();

    EXPECT_EQ(other_probe.get().kind, Kind::Reachable);
    EXPECT_EQ(hung_probe.get().kind, Kind::TimedOut);
    EXPECT_EQ(finished, (std::vector<std::string>{"other", "hung"}));
    // The probe ended while its resolution was still under way.
    EXPECT_EQ(pending_resolutions(), 1u);
    hung.release();
    wait_for_no_pending_resolutions();
}

TEST(TcpProbeTest, ProbesBehindAHungResolverStartNoMoreThanTheBoundOfResolutions) {
    wait_for_no_pending_resolutions();
    HungResolver hung;
    asio::io_context context;
    std::vector<std::future<TcpProbeOutcome>> outcomes;
    for (std::size_t i = 0; i < 3 * kMaxPendingResolutions; ++i) {
        outcomes.push_back(asio::co_spawn(
            context, probe_tcp("upstream.example:443", std::chrono::milliseconds(300), hung.resolver()),
            asio::use_future));
    }

    context.run();

    for (auto& outcome : outcomes) EXPECT_EQ(outcome.get().kind, Kind::TimedOut);
    EXPECT_EQ(pending_resolutions(), kMaxPendingResolutions);
    hung.release();
    wait_for_no_pending_resolutions();
    EXPECT_EQ(hung.calls(), static_cast<int>(kMaxPendingResolutions));
}

}  // namespace
}  // namespace quellbox::http
