#pragma once
// Prices of the pricing section applied to token counts: what the upstream calls cost and what a
// saving is worth. Pure functions over the configuration.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "server/stats.hpp"

namespace quellbox::server {

// The price of a model: its exact entry, else the entry with the longest prefix ("name-*") it starts
// with; none when nothing matches.
std::optional<config::ModelPrice> price_for(const std::vector<config::ModelPrice>& pricing,
                                            std::string_view model);

double cost_of(const config::ModelPrice& price, std::uint64_t input_tokens, std::uint64_t output_tokens);

// What the upstream calls counted in the stats cost: every model but the local one, at its price.
double upstream_cost(const Stats& stats, const config::Config& config);

}  // namespace quellbox::server
