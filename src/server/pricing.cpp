#include "server/pricing.hpp"

namespace quellbox::server {

std::optional<config::ModelPrice> price_for(const std::vector<config::ModelPrice>& pricing,
                                            std::string_view model) {
    const config::ModelPrice* best = nullptr;
    std::size_t best_prefix = 0;
    for (const config::ModelPrice& price : pricing) {
        if (price.model == model) return price;
        if (!price.model.ends_with('*')) continue;
        const std::string_view prefix = std::string_view(price.model).substr(0, price.model.size() - 1);
        if (model.starts_with(prefix) && (best == nullptr || prefix.size() > best_prefix)) {
            best = &price;
            best_prefix = prefix.size();
        }
    }
    if (best == nullptr) return std::nullopt;
    return *best;
}

double cost_of(const config::ModelPrice& price, std::uint64_t input_tokens, std::uint64_t output_tokens) {
    return (static_cast<double>(input_tokens) * price.input_per_million +
            static_cast<double>(output_tokens) * price.output_per_million) /
           1e6;
}

double upstream_cost(const Stats& stats, const config::Config& config) {
    double total = 0;
    for (const auto& [model, counts] : stats.per_model) {
        if (model == config.llm.model) continue;
        if (auto price = price_for(config.pricing, model))
            total += cost_of(*price, counts.input_tokens, counts.output_tokens);
    }
    return total;
}

}  // namespace quellbox::server
