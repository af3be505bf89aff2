#include "server/pricing.hpp"

#include <gtest/gtest.h>

#include "support/case_name.hpp"

namespace quellbox::server {
namespace {

using quellbox::testing::PrintTo;

const std::vector<config::ModelPrice> kPricing{
    {"big-*", 3, 15}, {"big-2-*", 2, 10}, {"big-2-mini", 0.5, 1}, {"*", 9, 9}, {"exact", 1, 2},
};

struct PriceCase {
    std::string name;
    std::string model;
    std::vector<config::ModelPrice> pricing;
    std::optional<std::string> entry;  // the model field of the price expected
};

class PriceFor : public ::testing::TestWithParam<PriceCase> {};

TEST_P(PriceFor, PicksTheExactNameElseTheLongestPrefix) {
    const PriceCase& c = GetParam();
    const auto price = price_for(c.pricing, c.model);
    ASSERT_EQ(price.has_value(), c.entry.has_value());
    if (price) {
        EXPECT_EQ(price->model, *c.entry);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Models, PriceFor,
    ::testing::Values(PriceCase{"ExactBeatsEveryPrefix", "big-2-mini", kPricing, "big-2-mini"},
                      PriceCase{"LongestPrefix", "big-2-large", kPricing, "big-2-*"},
                      PriceCase{"ShorterPrefix", "big-3", kPricing, "big-*"},
                      PriceCase{"StarAloneCoversTheRest", "other", kPricing, "*"},
                      PriceCase{"ExactNameIsNotAPrefix", "exact-2", {{"exact", 1, 2}}, std::nullopt},
                      PriceCase{"PrefixIsCaseSensitive", "BIG-1", {{"big-*", 3, 15}}, std::nullopt},
                      PriceCase{"NoPricing", "big-1", {}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(UpstreamCost, PricesEveryModelButTheLocalOne) {
    config::Config config;
    config.llm.model = "local";
    config.pricing = {{"big-*", 3, 15}, {"local", 100, 100}};
    Stats stats;
    stats.record_remote("big-1", 2'000'000, 1'000'000);
    stats.record_stream("big-2");
    stats.model("big-2").add_tokens(500'000, 0);
    stats.record_llm("local", 1'000'000, 1'000'000);
    stats.record_remote("unpriced", 1'000'000, 1'000'000);
    EXPECT_DOUBLE_EQ(upstream_cost(stats, config), 2 * 3 + 1 * 15 + 0.5 * 3);
    EXPECT_DOUBLE_EQ(cost_of({"m", 3, 15}, 1, 1), 18 / 1e6);
}

}  // namespace
}  // namespace quellbox::server
