// The dashboard in a real browser: Debian's chromium, headless, driven over the DevTools protocol by
// browser/dashboard_probe.mjs (playwright-core from npm, pinned by its lock file and installed on first
// use next to this test binary). The page is loaded from the real binary after known traffic.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "server/proxy_fixture.hpp"
#include "support/npm_packages.hpp"

namespace quellbox::testing {
namespace {

// Where the build put the probe and its package files.
std::filesystem::path probe_dir() { return beside_test_binary("browser"); }

// One run of the probe: a report (parsed JSON) per condition, read as the probe prints them.
class DashboardProbe {
  public:
    DashboardProbe(const std::string& url, const std::vector<std::string>& conditions) {
        std::string command =
            "node " + shell_quoted((probe_dir() / "dashboard_probe.mjs").string()) + " " + shell_quoted(url);
        for (const std::string& condition : conditions) command += " " + shell_quoted(condition);
        pipe_ = popen((command + " 2>&1").c_str(), "r");
    }
    ~DashboardProbe() {
        if (pipe_) pclose(pipe_);
    }
    DashboardProbe(const DashboardProbe&) = delete;
    DashboardProbe& operator=(const DashboardProbe&) = delete;

    // The next report; other output of the probe (its failures) is kept in `noise`.
    std::optional<boost::json::object> next_report() {
        // getline allocates this buffer and grows it as needed; one buffer serves all rounds of
        // the loop and is freed once after it.
        char* line = nullptr;
        std::size_t capacity = 0;
        std::optional<boost::json::object> report;
        // The loop blocks until a line arrives. At end of output, or when popen failed and left a
        // null pipe, the result stays empty and the caller prints `noise` as the explanation.
        while (pipe_ && getline(&line, &capacity, pipe_) > 0) {
            std::string_view text(line);
            // A report is recognised by its first key, so the probe must print timedOut first and
            // the whole object on one line; anything else ends up in `noise`.
            if (text.starts_with("{\"timedOut\"")) {
                report = boost::json::parse(text).as_object();
                break;
            }
            noise += text;
        }
        free(line);
        return report;
    }

    // Grows over all calls of next_report(), so text printed before an earlier report is still
    // there when a later one fails.
    std::string noise;

  private:
    FILE* pipe_ = nullptr;
};

// A missing id gives a marker text instead of an exception, so the failed comparison names the
// element and the checks after it still run.
std::string text_of(const boost::json::object& report, std::string_view id) {
    const auto* value = report.at("texts").as_object().if_contains(id);
    return value ? std::string(value->as_string()) : "<no element #" + std::string(id) + ">";
}

// `table` is a key at the top level of the report, unlike the ids of text_of(), which lie under
// "texts". Each row is an array of strings.
std::vector<std::vector<std::string>> rows_of(const boost::json::object& report, std::string_view table) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& row : report.at(table).as_array()) {
        rows.emplace_back();
        for (const auto& cell : row.as_array()) rows.back().emplace_back(cell.as_string());
    }
    return rows;
}

std::string completion(std::uint64_t prompt, std::uint64_t completion) {
    return R"({"id":"c","object":"chat.completion","choices":[],"usage":{"prompt_tokens":)" +
           std::to_string(prompt) + R"(,"completion_tokens":)" + std::to_string(completion) + "}}";
}

// Model and content are pasted in unescaped, so neither may hold a double quote, a backslash or a
// line break. The exact spelling "stream":true matters as well: the upstream handler of the first
// test searches the body for it.
std::string chat(std::string_view model, bool stream = false, std::string_view content = "hello") {
    return std::string(R"({"model":")") + std::string(model) + R"(",)" + (stream ? R"("stream":true,)" : "") +
           R"("messages":[{"role":"user","content":")" + std::string(content) + R"("}]})";
}

// Put into the page as markup, this would create an image that fails to load and open a dialog;
// the probe reports both. It has no double quotes, so chat() can paste it into JSON.
constexpr std::string_view kHostileModel = "<img src=x onerror=alert(1)>";

class DashboardTest : public BinaryProxyFixture {
  protected:
    // A fatal failure here keeps the test body from running, so no browser is started without its
    // packages.
    void SetUp() override { ASSERT_TRUE(install_npm_packages(probe_dir())) << "npm ci of the probe failed"; }

    std::string dashboard_url() const {
        return "http://127.0.0.1:" + std::to_string(proxy_->port()) + "/dashboard";
    }

    static void expect_clean(const boost::json::object& report) {
        EXPECT_TRUE(report.at("consoleErrors").as_array().empty())
            << boost::json::serialize(report.at("consoleErrors"));
        EXPECT_TRUE(report.at("pageErrors").as_array().empty())
            << boost::json::serialize(report.at("pageErrors"));
        EXPECT_TRUE(report.at("dialogs").as_array().empty()) << boost::json::serialize(report.at("dialogs"));
    }
};

TEST_F(DashboardTest, ShowsTheFiguresOfKnownTrafficWithModelNamesAsText) {
    upstream_replies([](const RecordedRequest& r) {
        if (r.body.find(R"("stream":true)") != std::string::npos) {
            return MockReply::stream(
                {{"data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":7}}\n\n"},
                 {"data: [DONE]\n\n"}});
        }
        if (r.body.find("onerror") != std::string::npos) return MockReply::full(200, completion(1234567, 5));
        return MockReply::full(200, completion(10, 5));
    });
    local_replies([](const RecordedRequest&) { return MockReply::full(200, completion(3, 4)); });
    start();

    const HeaderList bypass = {{"content-type", "application/json"}, {"x-quellbox-bypass", "true"}};
    ASSERT_EQ(post_chat(chat(kHostileModel), bypass).status, 200u);
    ASSERT_EQ(post_chat(chat(kLocalModel)).status, 200u);
    ASSERT_EQ(post_chat(chat("m", true)).status, 200u);
    // A shell question the local model cannot answer (its answer has no choices): forwarded upstream.
    ASSERT_EQ(post_chat(chat("M", false, "how many files are in src?")).status, 200u);

    DashboardProbe probe(dashboard_url(), {"document.getElementById('models').rows.length === 4 && "
                                           "document.getElementById('road-stream').textContent === '1'"});
    auto report = probe.next_report();
    ASSERT_TRUE(report) << probe.noise;
    EXPECT_FALSE(report->at("timedOut").as_bool()) << boost::json::serialize(*report);

    EXPECT_EQ(text_of(*report, "requests-processed"), "4");
    EXPECT_EQ(text_of(*report, "tokens-kept"), "7");              // the local model's 3 + 4
    EXPECT_EQ(text_of(*report, "upstream-tokens"), "1,234,606");  // 1,234,572 + 15 + 19
    EXPECT_EQ(text_of(*report, "local-requests"), "0");
    EXPECT_EQ(text_of(*report, "bytes-removed"), "0");
    EXPECT_EQ(text_of(*report, "local-by-model"), "0");
    EXPECT_EQ(text_of(*report, "local-fixed"), "0");
    EXPECT_EQ(text_of(*report, "fallback-remote"), "1");
    EXPECT_EQ(text_of(*report, "fallback-error"), "0");
    EXPECT_EQ(text_of(*report, "fallback-fixed"), "0");
    // One request on each road but the local answer; three of them called the upstream.
    for (std::string_view road : {"bypass", "local_model", "pipeline_forwarded", "stream"}) {
        EXPECT_EQ(text_of(*report, "road-" + std::string(road)), "1") << road;
    }
    EXPECT_EQ(text_of(*report, "road-pipeline_local"), "0");
    std::vector<std::vector<std::string>> latency_counts;
    for (const std::vector<std::string>& row : rows_of(*report, "latency")) {
        latency_counts.push_back({row.at(0), row.at(1)});
    }
    const std::vector<std::vector<std::string>> expected_latency_counts = {
        {"upstream time to first byte", "3"}, {"end to end: bypass", "1"},
        {"end to end: local model", "1"},     {"end to end: answered locally", "0"},
        {"end to end: forwarded", "1"},       {"end to end: stream", "1"},
    };
    EXPECT_EQ(latency_counts, expected_latency_counts);
    EXPECT_EQ(text_of(*report, "open-streams"), "0");
    EXPECT_EQ(text_of(*report, "status"), "live, updated every second");
    EXPECT_FALSE(report->at("offlineShown").as_bool());

    // Busiest first, then by name; the hostile name is a cell's text, not markup.
    const std::vector<std::vector<std::string>> expected_models = {
        {"<img src=x onerror=alert(1)>", "1", "0", "1,234,567", "5", "1,234,572"},
        {"M", "1", "0", "10", "5", "15"},
        {"local-model", "1", "0", "3", "4", "7"},
        {"m", "0", "1", "12", "7", "19"},
    };
    EXPECT_EQ(rows_of(*report, "models"), expected_models);
    EXPECT_EQ(report->at("images").as_int64(), 0);
    expect_clean(*report);
}

// As the page writes counts: digits grouped by commas.
std::string grouped(std::uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before a digit when the number of digits left is a multiple of three.
        // 1234567 gets them at i = 1 and i = 4, giving 1,234,567; the test for i > 0 keeps 123456
        // from starting with one.
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

TEST_F(DashboardTest, ShowsWhatShorteningRemovedAndWhatTheUpstreamCost) {
    upstream_replies(
        [](const RecordedRequest&) { return MockReply::full(200, completion(2'000'000, 100'000)); });
    start({.llm_endpoint = "http://127.0.0.1:" + std::to_string(refusing_port()) + "/v1/chat/completions",
           .extra_yaml = "text-compression:\n  mode: structured\n"
                         "pricing:\n  m: {input-per-million: 2, output-per-million: 10}\n"});
    std::string log = "```\n";
    for (int i = 0; i < 200; ++i)
        log += "2024-05-01 10:00:00 worker " + std::to_string(i) + " retrying /srv/job/" + std::to_string(i) +
               "\n";
    log += "```\nWhy does this crash?";
    const std::string body = R"({"model":"m","messages":[{"role":"user","content":)" +
                             boost::json::serialize(boost::json::string(log)) + "}]}";
    ASSERT_EQ(post_chat(body).status, 200u);
    ASSERT_EQ(upstream_.requests().size(), 1u);
    const boost::json::value sent = boost::json::parse(upstream_.requests()[0].body);
    const std::uint64_t removed = log.size() - sent.at("messages").at(0).at("content").as_string().size();
    ASSERT_GT(removed, 0u);

    DashboardProbe probe(dashboard_url(),
                         {"document.getElementById('upstream-cost').textContent === '5.00'"});
    auto report = probe.next_report();
    ASSERT_TRUE(report) << probe.noise;
    EXPECT_FALSE(report->at("timedOut").as_bool()) << boost::json::serialize(*report);
    EXPECT_TRUE(report->at("moneyShown").as_bool());
    // 2,000,000 input tokens at 2 and 100,000 output tokens at 10 per million.
    EXPECT_EQ(text_of(*report, "upstream-cost"), "5.00");
    const double saved = static_cast<double>(removed / 4) * 2 / 1e6;
    EXPECT_EQ(text_of(*report, "saved-cost-shortening"), fmt::format("{:.4f}", saved));
    EXPECT_EQ(text_of(*report, "saved-cost"), fmt::format("{:.4f}", saved));
    EXPECT_EQ(text_of(*report, "saved-cost-local_answers"), "0.0000");
    const std::vector<std::vector<std::string>> expected_shortening = {
        {"lines mode: message", "0", "0"},
        {"structured mode: code", "0", "0"},
        {"structured mode: diff", "0", "0"},
        {"structured mode: listing", "0", "0"},
        {"structured mode: log", grouped(removed), grouped(removed / 4)},
    };
    EXPECT_EQ(rows_of(*report, "shortening"), expected_shortening);
    expect_clean(*report);
}

TEST_F(DashboardTest, SaysSoWhileTheProxyIsUnreachable) {
    start();
    DashboardProbe probe(dashboard_url(),
                         {"document.getElementById('status').textContent.indexOf('live') === 0",
                          "!document.getElementById('offline').hidden"});
    auto live = probe.next_report();
    ASSERT_TRUE(live) << probe.noise;
    EXPECT_FALSE(live->at("timedOut").as_bool());
    EXPECT_FALSE(live->at("offlineShown").as_bool());
    expect_clean(*live);

    const std::string port = std::to_string(proxy_->port());
    proxy_.reset();
    auto offline = probe.next_report();
    ASSERT_TRUE(offline) << probe.noise;
    EXPECT_FALSE(offline->at("timedOut").as_bool());
    EXPECT_EQ(text_of(*offline, "status"), "unreachable");
    EXPECT_NE(
        std::string(offline->at("offlineText").as_string()).find("not reachable at http://127.0.0.1:" + port),
        std::string::npos);
    EXPECT_TRUE(offline->at("pageErrors").as_array().empty());
}

}  // namespace
}  // namespace quellbox::testing
