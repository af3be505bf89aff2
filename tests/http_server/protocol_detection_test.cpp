#include "http_server/protocol_detection.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace quellbox::http {
namespace {

using namespace std::string_view_literals;

struct DetectionCase {
    const char* name;
    std::string_view received;
    std::optional<WireProtocol> protocol;
};

class ProtocolDetectionTest : public ::testing::TestWithParam<DetectionCase> {};

TEST_P(ProtocolDetectionTest, TellsFromTheFirstBytes) {
    EXPECT_EQ(detect_protocol(GetParam().received), GetParam().protocol);
}

INSTANTIATE_TEST_SUITE_P(
    FirstBytes, ProtocolDetectionTest,
    ::testing::Values(DetectionCase{"Nothing", "", std::nullopt},
                      DetectionCase{"RequestLine", "GET / HTTP/1.1\r\n", WireProtocol::Http1},
                      DetectionCase{"OneByteOfAnotherMethod", "P", std::nullopt},
                      DetectionCase{"PostDiffersAtItsSecondByte", "PO", WireProtocol::Http1},
                      DetectionCase{"PrefaceCutShort", "PRI * HTTP/2.0\r\n\r\nSM\r\n", std::nullopt},
                      DetectionCase{"PrefaceWhole", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", WireProtocol::Http2},
                      DetectionCase{"PrefaceAndFrames", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00"sv,
                                    WireProtocol::Http2},
                      DetectionCase{"PrefaceLookalike", "PRI * HTTP/1.1\r\n\r\n", WireProtocol::Http1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quellbox::http
