// The HTTP/2 session without sockets: client bytes in, events and server bytes out.
#include "http_server/http2_session.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/h2_client.hpp"

namespace quellbox::http {
namespace {

using testing::H2Client;
using testing::H2Frame;

constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kSettings = 0x4, kWindowUpdate = 0x8;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;

std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream, std::string_view payload = {}) {
    return H2Client::frame(type, flags, stream, payload);
}

std::string u32(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

// GET / over http for host x, and POST / with content-type text/plain: the static table and literals.
const std::string kGetHead = std::string("\x82\x84\x86\x01\x01x", 6);
const std::string kPostHead = std::string("\x83\x84\x86\x01\x01x\x0f\x10\x0atext/plain", 19);

const std::string kRequest = std::string(H2Client::kPreface) + frame(kSettings, 0, 0) +
                             frame(kHeaders, kEndHeaders, 1, kPostHead) + frame(kData, 0, 1, "hello ") +
                             frame(kData, kEndStream, 1, "world");

std::vector<H2Frame> output_frames(Http2Session& session) {
    std::string out;
    session.take_output(out);
    return H2Client::take_frames(out);
}

std::vector<Http2Event> requests(std::vector<Http2Event> events) {
    std::erase_if(events, [](const Http2Event& e) { return e.kind != Http2Event::Kind::Request; });
    return events;
}

TEST(Http2Session, RequestIsTheSameWhereverTheBytesAreSplit) {
    for (std::size_t split = 0; split <= kRequest.size(); ++split) {
        Http2Session session({});
        session.receive(std::string_view(kRequest).substr(0, split));
        auto events = requests(session.take_events());
        session.receive(std::string_view(kRequest).substr(split));
        for (Http2Event& e : requests(session.take_events())) events.push_back(std::move(e));

        ASSERT_EQ(events.size(), 1u) << "split at " << split;
        const Request& request = events[0].request;
        EXPECT_EQ(events[0].stream, 1);
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/");
        EXPECT_EQ(request.headers.find("content-type"), "text/plain");
        EXPECT_EQ(request.body, "hello world") << "split at " << split;
        EXPECT_TRUE(session.wants_read());
    }
}

TEST(Http2Session, ServerSettingsAdvertiseTheLimits) {
    Http2Session session({.max_concurrent_streams = 7, .max_header_bytes = 1000});
    session.receive(std::string(H2Client::kPreface) + frame(kSettings, 0, 0));

    const auto frames = output_frames(session);

    ASSERT_FALSE(frames.empty());
    ASSERT_EQ(frames[0].type, kSettings);
    std::map<std::uint16_t, std::uint32_t> settings;
    const std::string& p = frames[0].payload;
    for (std::size_t at = 0; at + 6 <= p.size(); at += 6) {
        const auto id = static_cast<std::uint16_t>((std::uint8_t(p[at]) << 8) | std::uint8_t(p[at + 1]));
        std::uint32_t value = 0;
        for (int i = 2; i < 6; ++i) value = (value << 8) | std::uint8_t(p[at + i]);
        settings[id] = value;
    }
    EXPECT_EQ(settings[0x3], 7u);     // SETTINGS_MAX_CONCURRENT_STREAMS
    EXPECT_EQ(settings[0x6], 1000u);  // SETTINGS_MAX_HEADER_LIST_SIZE
}

TEST(Http2Session, StreamedAnswerWaitsForTheClientsWindowAndReportsWhenDrained) {
    Http2Session session({});
    // The client grants 10 bytes per stream.
    const std::string small_window = frame(kSettings, 0, 0, std::string("\x00\x04", 2) + u32(10));
    session.receive(std::string(H2Client::kPreface) + small_window +
                    frame(kHeaders, kEndHeaders | kEndStream, 1, kGetHead));
    ASSERT_EQ(requests(session.take_events()).size(), 1u);

    ASSERT_TRUE(session.start_stream(1, Response::empty(200)));
    ASSERT_TRUE(session.push(1, "0123456789abcdef"));
    std::string data;
    for (const H2Frame& f : output_frames(session)) {
        if (f.type == kData) data += f.payload;
    }

    EXPECT_EQ(data, "0123456789");
    EXPECT_FALSE(session.drained(1));
    EXPECT_TRUE(session.take_events().empty());

    session.receive(frame(kWindowUpdate, 0, 1, u32(100)));
    std::vector<H2Frame> rest = output_frames(session);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back().payload, "abcdef");
    EXPECT_FALSE(rest.back().flags & kEndStream);
    EXPECT_TRUE(session.drained(1));
    const auto events = session.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Http2Event::Kind::Drained);

    ASSERT_TRUE(session.finish(1));
    rest = output_frames(session);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back().type, kData);
    EXPECT_TRUE(rest.back().flags & kEndStream);
    EXPECT_FALSE(session.push(1, "late"));
}

TEST(Http2Session, AnswersToAStreamThatIsGoneAreRefused) {
    Http2Session session({});
    session.receive(std::string(H2Client::kPreface) + frame(kSettings, 0, 0) +
                    frame(kHeaders, kEndHeaders | kEndStream, 1, kGetHead) +
                    frame(0x3, 0, 1, u32(0x8)));  // RST_STREAM (CANCEL)

    const auto events = session.take_events();

    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, Http2Event::Kind::Request);
    EXPECT_EQ(events[1].kind, Http2Event::Kind::Closed);
    EXPECT_FALSE(session.respond(1, Response::empty(200)));
    EXPECT_FALSE(session.start_stream(1, Response::empty(200)));
    EXPECT_FALSE(session.respond(3, Response::empty(200)));
}

std::vector<std::int32_t> reset_streams(Http2Session& session) {
    std::vector<std::int32_t> reset;
    for (const H2Frame& f : output_frames(session)) {
        if (f.type == 0x3) reset.push_back(f.stream);
    }
    return reset;
}

TEST(Http2Session, StalledUploadsAndAnswersAreResetOnlyPastTheirOwnLimits) {
    using namespace std::chrono_literals;
    Http2Session session({});
    const auto start = Http2Session::Clock::now();
    // The client grants no window: answers with a body cannot go out.
    const std::string shut_window = frame(kSettings, 0, 0, std::string("\x00\x04", 2) + u32(0));
    session.receive(std::string(H2Client::kPreface) + shut_window +
                    frame(kHeaders, kEndHeaders, 1, kPostHead) + frame(kData, 0, 1, "half an upl") +
                    frame(kHeaders, kEndHeaders | kEndStream, 3, kGetHead) +
                    frame(kHeaders, kEndHeaders | kEndStream, 5, kGetHead));
    ASSERT_EQ(requests(session.take_events()).size(), 2u);
    ASSERT_TRUE(session.uploading());
    ASSERT_TRUE(session.respond(3, Response::with_body(200, "text/plain", "held back")));
    ASSERT_TRUE(session.respond(5, Response::empty(204)));
    output_frames(session);

    const auto next = session.reset_stalled(start, 10s, 20s);
    EXPECT_GE(next, start + 10s);
    EXPECT_LE(next, Http2Session::Clock::now() + 10s);
    EXPECT_TRUE(reset_streams(session).empty());

    // Past the upload's limit, not the answer's: only the upload goes.
    const auto later = Http2Session::Clock::now() + 15s;
    const auto answer_due = session.reset_stalled(later, 10s, 20s);
    EXPECT_EQ(reset_streams(session), std::vector<std::int32_t>{1});
    EXPECT_FALSE(session.uploading());
    EXPECT_GT(answer_due, later);
    EXPECT_LE(answer_due, Http2Session::Clock::now() + 20s);

    // Past both: the held-back answer goes too; the answer without a body was never held.
    EXPECT_EQ(session.reset_stalled(Http2Session::Clock::now() + 25s, 10s, 20s),
              Http2Session::Clock::time_point::max());
    EXPECT_EQ(reset_streams(session), std::vector<std::int32_t>{3});
}

TEST(Http2Session, BodyAboveTheLimitIsHandedOverAtOnceAndFlagged) {
    Http2Session session({.max_body_bytes = 8});
    session.receive(std::string(H2Client::kPreface) + frame(kSettings, 0, 0) +
                    frame(kHeaders, kEndHeaders, 1, kPostHead) + frame(kData, 0, 1, "12345") +
                    frame(kData, 0, 1, "6789"));

    const auto events = requests(session.take_events());

    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].request.body_too_large);
    EXPECT_TRUE(events[0].request.body.empty());
    // The rest of the upload is dropped without a second request.
    session.receive(frame(kData, kEndStream, 1, "more"));
    EXPECT_TRUE(requests(session.take_events()).empty());
}

TEST(Http2Session, BytesThatAreNoHttp2EndTheSessionWithoutAWord) {
    Http2Session session({});

    session.receive("GET / HTTP/1.1\r\nhost: x\r\n\r\n");

    EXPECT_TRUE(session.done());
    EXPECT_TRUE(output_frames(session).empty());
}

}  // namespace
}  // namespace quellbox::http
