#include "http/tcp_probe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/mock_server.hpp"

namespace quellbox::http {
namespace {

TcpProbeOutcome probe(std::string target, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    boost::asio::io_context context;
    auto outcome = boost::asio::co_spawn(context, probe_tcp(std::move(target), deadline), boost::asio::use_future);
    context.run();
    return outcome.get();
}

TEST(TcpProbeTest, OutcomesOnLoopback) {
    testing::MockServer listening([](const testing::RecordedRequest&) { return testing::MockReply::full(200, ""); });
    EXPECT_EQ(probe("127.0.0.1:" + std::to_string(listening.port())).kind, TcpProbeOutcome::Kind::Reachable);

    TcpProbeOutcome refused = probe("127.0.0.1:" + std::to_string(testing::refusing_port()));
    EXPECT_EQ(refused.kind, TcpProbeOutcome::Kind::Unreachable);
    EXPECT_EQ(refused.message, "Connection refused");

    TcpProbeOutcome two_ports = probe("127.0.0.1:8080:443");
    EXPECT_EQ(two_ports.kind, TcpProbeOutcome::Kind::Unreachable);
    EXPECT_FALSE(two_ports.message.empty());

    testing::UnansweredListener silent;
    EXPECT_EQ(probe("127.0.0.1:" + std::to_string(silent.port()), std::chrono::milliseconds(200)).kind,
              TcpProbeOutcome::Kind::TimedOut);
}

}  // namespace
}  // namespace quellbox::http
