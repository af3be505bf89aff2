#include "log/log.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quellbox::log {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

spdlog::logger& get(std::string_view target) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(target);
    if (it == r.loggers.end()) {
        auto logger = std::make_shared<spdlog::logger>(std::string(target));
        logger->set_level(spdlog::level::off);
        it = r.loggers.emplace(std::string(target), std::move(logger)).first;
    }
    return *it->second;
}

}  // namespace quellbox::log
