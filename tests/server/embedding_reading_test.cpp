#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/embedding_client.hpp"

namespace quellbox::server {
namespace {

struct EmbeddingCase {
    std::string name;
    std::string body;
    std::optional<std::vector<float>> embedding;
};

class EmbeddingReading : public ::testing::TestWithParam<EmbeddingCase> {};

TEST_P(EmbeddingReading, TakesTheFirstEntrysNumbersOrNothing) {
    EXPECT_EQ(read_embedding(GetParam().body), GetParam().embedding);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, EmbeddingReading,
    ::testing::Values(
        EmbeddingCase{"Floats", R"({"data":[{"embedding":[0.5,-1.25,3e2]}]})",
                      std::vector<float>{0.5F, -1.25F, 300.0F}},
        EmbeddingCase{"IntegersAndOtherMembers",
                      R"({"object":"list","data":[{"index":0,"embedding":[1,-2,18446744073709551615]},)"
                      R"({"embedding":[9]}]})",
                      std::vector<float>{1.0F, -2.0F, 18446744073709551615.0F}},
        EmbeddingCase{"LastOfRepeatedMembers",
                      R"({"data":[{"embedding":[1]}],"data":[{"embedding":[2],"embedding":[3]}]})",
                      std::vector<float>{3.0F}},
        EmbeddingCase{"NotJson", R"({"data":[{"embedding":[1]}]} x)", std::nullopt},
        EmbeddingCase{"RootNotAnObject", R"([{"data":[{"embedding":[1]}]}])", std::nullopt},
        EmbeddingCase{"NoData", R"({"embedding":[1]})", std::nullopt},
        EmbeddingCase{"DataNotAnArray", R"({"data":{"embedding":[1]}})", std::nullopt},
        EmbeddingCase{"DataEmpty", R"({"data":[]})", std::nullopt},
        EmbeddingCase{"FirstEntryNotAnObject", R"({"data":[[1],{"embedding":[1]}]})", std::nullopt},
        EmbeddingCase{"EmbeddingEmpty", R"({"data":[{"embedding":[]}]})", std::nullopt},
        EmbeddingCase{"EmbeddingNotAnArray", R"({"data":[{"embedding":"1,2"}]})", std::nullopt},
        EmbeddingCase{"ANumberThatIsNone", R"({"data":[{"embedding":[1,"2",3]}]})", std::nullopt},
        EmbeddingCase{"ABoolean", R"({"data":[{"embedding":[1,true]}]})", std::nullopt}),
    [](const ::testing::TestParamInfo<EmbeddingCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quellbox::server
