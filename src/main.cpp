// The entry point: command line, configuration, logger, then the proxy server until the process ends.

#include <malloc.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <expected>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "config/config_loader.hpp"
#include "error/debug_quote.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "server/server.hpp"
#include "version.hpp"

namespace {

using namespace quellbox;

struct Args {
    std::filesystem::path config = "quellbox.yaml";
    std::optional<std::string> log_level;
};

// The parsed command line, or the exit status once help, the version or a usage error was printed.
std::expected<Args, int> parse_args(int argc, char** argv) {
    CLI::App app{"Local LLM preprocessor - guards the boundary between workspace and remote inference APIs",
                 "quellbox"};
    app.get_formatter()->column_width(40);
    Args args;
    std::string config = args.config.string();
    app.add_option("-c,--config", config, "Configuration file path")
        ->type_name("CONFIG")
        ->capture_default_str();
    app.add_option("-l,--log-level", args.log_level, "Log level (trace, debug, info, warn, error)")
        ->type_name("LOG_LEVEL");
    app.set_version_flag("-V,--version", std::string("quellbox ") + kVersion);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help() << std::flush;
        return std::unexpected(0);
    } catch (const CLI::CallForVersion& version) {
        std::cout << version.what() << std::endl;
        return std::unexpected(0);
    } catch (const CLI::ParseError& error) {
        std::cerr << "error: " << error.what()
                  << "\n\nUsage: quellbox [OPTIONS]\n\nFor more information, try '--help'." << std::endl;
        return std::unexpected(2);
    }
    args.config = config;
    return args;
}

// Every client connection and every upstream call holds a descriptor: a soft limit of a thousand or
// so would refuse connections long before max-connections does. Where the hard limit cannot be
// reached the soft one stays.
void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

int fail(const std::string& diagnostic) {
    std::cerr << "Error: " << diagnostic << std::endl;
    return 1;
}

runtime::Task<int> run(int argc, char** argv, std::vector<runtime::Executor> loops) {
    auto args = parse_args(argc, argv);
    if (!args) co_return args.error();

    auto config = config::load(args->config);
    if (!config) co_return fail(config.error().debug());

    log::LogSettings settings{
        .filter = args->log_level.value_or(config->logging.level),
        .file = config->logging.file,
        .colour = log::colour_wanted(),
    };
    if (auto installed = log::install(settings); !installed) {
        std::cerr << "initializing rolling file appender failed: " << installed.error() << std::endl;
        co_return 1;
    }
    auto& logger = log::get(log::kMain);
    logger.info("Starting QUELLBOX v{}", kVersion);
    logger.info("Configuration loaded from: {}", error::debug_quote(args->config.string()));

    auto server = server::Server::create(std::move(*config), std::move(loops));
    if (!server) co_return fail(server.error().diagnostic());
    error::Error ended = co_await server->run();
    co_return fail(ended.diagnostic());
}

}  // namespace

int main(int argc, char** argv) {
    // A reader of standard output that goes away (a pipe into `head`, a log shipper restarting) must not
    // end the proxy: writing the log then fails quietly, and serving goes on.
    std::signal(SIGPIPE, SIG_IGN);
    // Relayed bodies come and go in buffers of up to 64 KiB; without this the heap is handed back to the
    // system and grown again for nearly every chunk.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    // Setting the trim threshold freezes the mmap threshold at 128 KiB. A request of a few hundred KiB
    // (a pasted log) is held in several strings that size; mapped afresh for each request, their pages
    // fault in one by one, which cost ten times the parsing itself. Requests up to the body limit stay
    // on the heap.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    raise_descriptor_limit();
    std::optional<runtime::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception& e) {
        std::cerr << "Failed building the Runtime: " << e.what() << std::endl;
        return 1;
    }
    auto ended = runtime->run(run(argc, argv, runtime->executors()));
    if (!ended) return fail(runtime::exception_text(ended.error()));
    return *ended;
}
