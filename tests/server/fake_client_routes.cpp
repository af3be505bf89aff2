#include "server/fake_client_routes.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value_to.hpp>

#include "config/config_loader.hpp"
#include "log/log.hpp"
#include "server/routes.hpp"
#include "support/scratch_dir.hpp"

namespace quellbox::testing {
namespace {

config::Config read_config(ProxyOptions options) {
    if (options.llm_endpoint == ProxyOptions{}.llm_endpoint) options.llm_endpoint = kLocalEndpoint;
    ScratchDir dir;
    auto config = config::load_from_file(dir.write("quellbox.yaml", config_yaml(options)));
    if (!config) throw std::runtime_error("invalid test configuration: " + config.error().debug());
    config->pipeline.classifier = config::ClassifierChoice::Keywords;
    return std::move(*config);
}

// Reads a streamed body on the handler's loop, piece by piece, as the server would.
runtime::Task<void> read_stream(http::BodySource& source, RouteAnswer& answer) {
    for (;;) {
        http::BodyPiece piece = co_await source.next();
        if (piece.kind == http::BodyPiece::Kind::End) co_return;
        if (piece.kind == http::BodyPiece::Kind::Failed) {
            answer.broke_off = true;
            co_return;
        }
        answer.body += piece.data;
    }
}

}  // namespace

std::optional<std::string> RouteAnswer::header(std::string_view name) const {
    auto value = headers.find(name);
    if (!value) return std::nullopt;
    return std::string(*value);
}

FakeClientRoutes::FakeClientRoutes(ProxyOptions options)
    : log_({log::kMain, log::kConfig, log::kServer, log::kPipeline, log::kIntent, log::kLlm, log::kCache},
           options.log_level) {
    auto state = server::make_app_state(read_config(options), {loop_.executor()}, client_);
    if (!state) throw std::runtime_error("no state: " + state.error().diagnostic());
    state_ = std::move(*state);
    handler_ = server::make_routes(state_);
}

FakeClientRoutes::~FakeClientRoutes() { loop_.stop(); }

RouteAnswer FakeClientRoutes::call(http::Request request) {
    http::Response response = loop_.run(handler_(std::move(request)));
    RouteAnswer answer{
        .status = response.status, .headers = std::move(response.headers), .body = std::move(response.body)};
    if (response.stream) {
        answer.streamed = true;
        loop_.run(read_stream(*response.stream, answer));
        // The source lives on the loop: it goes there too.
        loop_.run([](std::unique_ptr<http::BodySource> source) -> runtime::Task<void> {
            source.reset();
            co_return;
        }(std::move(response.stream)));
    }
    return answer;
}

RouteAnswer FakeClientRoutes::post_chat(std::string body, http::Headers headers) {
    return call({.method = "POST",
                 .target = "/v1/chat/completions",
                 .headers = std::move(headers),
                 .body = std::move(body)});
}

boost::json::value FakeClientRoutes::stats() {
    RouteAnswer answer = call({.method = "GET", .target = "/stats"});
    EXPECT_EQ(answer.status, 200u);
    return boost::json::parse(answer.body);
}

std::uint64_t FakeClientRoutes::counter(std::string_view section, std::string_view name) {
    boost::json::value s = stats();
    const boost::json::value& value = name.empty() ? s.at(section) : s.at(section).at(name);
    return boost::json::value_to<std::uint64_t>(value);
}

}  // namespace quellbox::testing
