#include "server/upstream_probe.hpp"

#include "http_client/tcp_probe.hpp"
#include "log/log.hpp"
#include "runtime/spawn_detached.hpp"

namespace quellbox::server {
namespace {

// The timeout message below spells this out as 5s, so change both together.
constexpr std::chrono::seconds kProbeDeadline{5};

runtime::Task<void> run_probe(std::string target) {
    static spdlog::logger& logger = log::get(log::kServer);
    http::TcpProbeOutcome outcome = co_await http::probe_tcp(target, kProbeDeadline);
    switch (outcome.kind) {
        case http::TcpProbeOutcome::Kind::Reachable:
            logger.info("TCP probe {} \u2192 reachable", target);
            break;
        case http::TcpProbeOutcome::Kind::Unreachable:
            logger.error("TCP probe {} \u2192 unreachable: {}", target, outcome.message);
            break;
        case http::TcpProbeOutcome::Kind::TimedOut:
            logger.error("TCP probe {} \u2192 timed out (5s)", target);
            break;
    }
}

}  // namespace

void probe_upstream(runtime::Executor executor, std::string target) {
    runtime::spawn_detached(std::move(executor), run_probe(std::move(target)));
}

std::string upstream_host(std::string_view url) {
    while (url.starts_with("https://")) url.remove_prefix(8);
    while (url.starts_with("http://")) url.remove_prefix(7);
    url = url.substr(0, url.find('/'));
    // A user part is no part of the host (and is not to be logged).
    if (std::size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    return std::string(url);
}

}  // namespace quellbox::server
