#include "config/config_loader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/scratch_dir.hpp"

namespace quellbox::config {
namespace {

namespace fs = std::filesystem;
using error::ConfigError;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sets an environment variable for the life of the object, then puts back what was there.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied before set() runs, because changing the environment may
        // invalidate the pointer getenv returned. If the variable was not set, old_ stays empty
        // and the destructor unsets it again.
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    ~ScopedEnv() { set(old_); }

  private:
    // No value removes the variable, which is not the same as setting it to an empty text.
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // Just the pointer is kept, so the name must outlive the object; the string literals used here
    // do.
    const char* name_;
    std::optional<std::string> old_;
};

// Builds the smallest file that can be told apart from the others by its bind address.
std::string server_bind(const std::string& bind) { return "server:\n  bind: \"" + bind + "\"\n"; }

// Runs in an empty working directory with a home of its own and no XDG_CONFIG_HOME.
class ConfigLoad : public ::testing::Test {
  protected:
    // The members are initialised before this body runs, so old_cwd_ holds the previous directory
    // by the time it is changed.
    ConfigLoad() : old_cwd_(fs::current_path()) { fs::current_path(work_.path()); }
    // A destructor's body runs before the members are destroyed, so the process has left work_
    // before that directory object goes away.
    ~ConfigLoad() override { fs::current_path(old_cwd_); }

    testing::ScratchDir work_;
    testing::ScratchDir home_;
    // Must stay declared after home_, whose path it reads. Destruction runs in reverse, so HOME is
    // restored before home_ is destroyed.
    ScopedEnv home_env_{"HOME", home_.path().string()};
    ScopedEnv xdg_env_{"XDG_CONFIG_HOME", std::nullopt};
    fs::path old_cwd_;
};

TEST_F(ConfigLoad, GivenPathWinsOverEveryOtherPlace) {
    work_.write("mine.yaml", server_bind("1.1.1.1:1"));
    work_.write("config/default.yaml", server_bind("2.2.2.2:2"));
    home_.write(".config/quellbox/config.yaml", server_bind("3.3.3.3:3"));
    // The relative path is resolved against the scratch working directory. All three places hold a
    // valid file, so the result shows the order and not merely what was available.
    auto config = load("mine.yaml");
    ASSERT_TRUE(config.has_value()) << config.error().display();
    EXPECT_EQ(config->server.bind, "1.1.1.1:1");
}

TEST_F(ConfigLoad, FallsBackToTheExampleFileOfTheWorkingDirectory) {
    work_.write("config/default.yaml", server_bind("2.2.2.2:2"));
    home_.write(".config/quellbox/config.yaml", server_bind("3.3.3.3:3"));
    // No quellbox.yaml exists here, so the search moves on. The example in the working directory
    // comes before the user's own file.
    auto config = load("quellbox.yaml");
    ASSERT_TRUE(config.has_value()) << config.error().display();
    EXPECT_EQ(config->server.bind, "2.2.2.2:2");
}

TEST_F(ConfigLoad, FallsBackToTheUserFileUnderXdgConfigHome) {
    testing::ScratchDir xdg;
    xdg.write("quellbox/config.yaml", server_bind("4.4.4.4:4"));
    home_.write(".config/quellbox/config.yaml", server_bind("3.3.3.3:3"));
    // Overrides the fixture's removal of the variable for this test, and on leaving goes back to
    // unset. With both user files present, the one under XDG_CONFIG_HOME wins over the one under
    // HOME.
    ScopedEnv xdg_env("XDG_CONFIG_HOME", xdg.path().string());
    auto config = load("quellbox.yaml");
    ASSERT_TRUE(config.has_value()) << config.error().display();
    EXPECT_EQ(config->server.bind, "4.4.4.4:4");
}

TEST_F(ConfigLoad, RelativeXdgConfigHomeIsIgnoredForTheHomeDirectory) {
    work_.write("relative/quellbox/config.yaml", server_bind("4.4.4.4:4"));
    home_.write(".config/quellbox/config.yaml", server_bind("3.3.3.3:3"));
    ScopedEnv xdg_env("XDG_CONFIG_HOME", "relative");
    auto config = load("quellbox.yaml");
    ASSERT_TRUE(config.has_value()) << config.error().display();
    EXPECT_EQ(config->server.bind, "3.3.3.3:3");
}

TEST_F(ConfigLoad, NothingFoundNamesTheGivenPathAndTheExample) {
    auto config = load("quellbox.yaml");
    ASSERT_FALSE(config.has_value());
    const ConfigError& error = config.error();
    EXPECT_EQ(error.kind(), ConfigError::Kind::NotFound);
    EXPECT_FALSE(error.has_cause());
    // The repeated words are expected: display() puts the text for the kind in front of a message
    // that starts with the same words.
    EXPECT_EQ(error.display(),
              "Configuration file not found: Configuration file not found: \"quellbox.yaml\". "
              "Create one from config/default.yaml");
    // The debug form quotes the message, so the quotes around the path appear escaped.
    EXPECT_EQ(error.debug(),
              "NotFound(\"Configuration file not found: \\\"quellbox.yaml\\\". Create one from "
              "config/default.yaml\")");
}

TEST_F(ConfigLoad, UnreadablePlaceStopsTheSearch) {
    // A directory exists under the given name but cannot be read as a file. That is a failure and
    // not a missing file, so the valid example next to it must not be loaded in its place.
    fs::create_directory(work_.path() / "dir.yaml");
    work_.write("config/default.yaml", server_bind("2.2.2.2:2"));
    auto config = load("dir.yaml");
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().kind(), ConfigError::Kind::FileRead);
    EXPECT_THAT(config.error().display(), StartsWith("Failed to read configuration file: "));
    // 21 is EISDIR on Linux, and the text is the system's message for it.
    EXPECT_EQ(config.error().debug(), "FileRead(Os { code: 21, message: \"Is a directory\" })");
}

TEST_F(ConfigLoad, BrokenExampleFileStopsTheSearch) {
    // The bracket is never closed, so this is no valid YAML. A file that was found but does not
    // parse ends the search, and the good file in the home directory is not tried.
    work_.write("config/default.yaml", "server: [\n");
    home_.write(".config/quellbox/config.yaml", server_bind("3.3.3.3:3"));
    auto config = load("quellbox.yaml");
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().kind(), ConfigError::Kind::Parse);
    EXPECT_THAT(config.error().display(), StartsWith("Failed to parse configuration: "));
    EXPECT_THAT(config.error().debug(), StartsWith("Parse("));
}

TEST_F(ConfigLoad, PathWhoseMetadataCannotBeReadCountsAsMissing) {
    work_.write("plain-file", "not a directory");
    // A link that points to itself: following it fails with ELOOP. The other path treats a regular
    // file as a directory and fails with ENOTDIR. In both cases the path cannot even be examined,
    // so it counts as missing and the example is loaded.
    fs::create_symlink("loop", work_.path() / "loop");
    work_.write("config/default.yaml", server_bind("2.2.2.2:2"));
    for (const char* path : {"plain-file/quellbox.yaml", "loop"}) {
        auto config = load(path);
        ASSERT_TRUE(config.has_value()) << path << ": " << config.error().display();
        EXPECT_EQ(config->server.bind, "2.2.2.2:2") << path;
    }
}

TEST_F(ConfigLoad, PathBehindAnUnsearchableDirectoryCountsAsMissing) {
    // The superuser passes permission checks, so the directory would not be closed to it.
    if (::geteuid() == 0) GTEST_SKIP() << "directory permissions do not bind the superuser";
    work_.write("locked/quellbox.yaml", server_bind("1.1.1.1:1"));
    work_.write("config/default.yaml", server_bind("2.2.2.2:2"));
    ::chmod((work_.path() / "locked").c_str(), 0);
    // With mode 0 the directory cannot be searched, so the existing file inside cannot be
    // examined. The mode is put back right after the call and before the assertions, so that a
    // failing one does not leave the directory locked.
    auto config = load("locked/quellbox.yaml");
    ::chmod((work_.path() / "locked").c_str(), 0755);
    ASSERT_TRUE(config.has_value()) << config.error().display();
    EXPECT_EQ(config->server.bind, "2.2.2.2:2");
}

TEST(ConfigLoadFromFile, InvalidUtf8IsAReadFailure) {
    // Stray bytes, an overlong form, a surrogate, a code point past U+10FFFF, a cut sequence.
    for (std::string_view bad : {"\xff\xfe", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"}) {
        // Names the bytes of the current round in a failure message, as the assertions look the
        // same for each.
        SCOPED_TRACE(::testing::PrintToString(std::string(bad)));
        testing::ScratchDir dir;
        auto file = dir.write("bad.yaml", "server:\n  bind: \"" + std::string(bad) + "\"\n");
        auto config = load_from_file(file);
        ASSERT_FALSE(config.has_value());
        EXPECT_EQ(config.error().kind(), ConfigError::Kind::FileRead);
        // The kind is that of a failed read, so the text has to say that the encoding was the
        // reason.
        EXPECT_THAT(config.error().display(), HasSubstr("UTF-8"));
    }
    testing::ScratchDir dir;
    // Valid sequences of two and four bytes must pass, so the check does not simply refuse
    // whatever is not ASCII. They stand in a comment and do not affect the bind value.
    auto file = dir.write("good.yaml", "server:\n  bind: \"127.0.0.1:9\"  # caf\xc3\xa9 \xf0\x9f\x9a\x80\n");
    auto config = load_from_file(file);
    ASSERT_TRUE(config.has_value()) << config.error().display();
}

TEST(ConfigLoadFromFile, ExampleFileOfTheSourceTreeHoldsEveryDefault) {
    const char* source = std::getenv("QUELLBOX_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "QUELLBOX_SOURCE_DIR is set by CTest";
    auto config = load_from_file(fs::path(source) / "config" / "default.yaml");
    ASSERT_TRUE(config.has_value()) << config.error().display();
    // The defaults exist twice, in the file and in Config's own initial values. Whoever changes
    // one has to change the other, or this comparison fails.
    EXPECT_EQ(*config, Config{});
}

// The failure text is given without the common prefix, which the test adds before comparing.
struct ValidationCase {
    std::string name;
    std::string yaml;
    std::string failure;  // empty: the file is valid
};

void PrintTo(const ValidationCase& c, std::ostream* out) { *out << c.name; }

class ValidatesValues : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(ValidatesValues, ByItsRulesInOrder) {
    testing::ScratchDir dir;
    // Each case writes a small file with the keys it needs; the other settings keep values that
    // pass the rules, so a failure comes from the keys written.
    auto config = load_from_file(dir.write("quellbox.yaml", GetParam().yaml));
    if (GetParam().failure.empty()) {
        EXPECT_TRUE(config.has_value()) << config.error().display();
        return;
    }
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().kind(), ConfigError::Kind::Validation);
    // The whole message is compared, so it must name one broken rule and nothing more.
    EXPECT_EQ(config.error().display(), "Invalid configuration: " + GetParam().failure);
}

INSTANTIATE_TEST_SUITE_P(
    ConfigLoadFromFile, ValidatesValues,
    ::testing::Values(
        ValidationCase{"EmptyBind", "server:\n  bind: \"\"\n", "server.bind must not be empty"},
        ValidationCase{"NegativePrice", "pricing:\n  m:\n    input-per-million: -1\n",
                       "pricing.m prices must not be negative"},
        ValidationCase{"BlankBindPasses", "server:\n  bind: \" \"\n", ""},
        ValidationCase{"EmptyEndpoint", "llm:\n  endpoint: ''\n", "llm.endpoint must not be empty"},
        ValidationCase{"ThresholdOnePasses", "routing:\n  confidence-threshold: 1.0\n", ""},
        ValidationCase{"ThresholdZeroPasses", "routing:\n  confidence-threshold: 0.0\n", ""},
        ValidationCase{"ThresholdNotANumberPasses", "routing:\n  confidence-threshold: .nan\n", ""},
        ValidationCase{"ThresholdAboveOne", "routing:\n  confidence-threshold: 1.01\n",
                       "routing.confidence_threshold must be between 0.0 and 1.0"},
        ValidationCase{"ThresholdBelowZero", "routing:\n  confidence-threshold: -0.01\n",
                       "routing.confidence_threshold must be between 0.0 and 1.0"},
        ValidationCase{"MaxBodyZero", "server:\n  max-body-mb: 0\n",
                       "server.max_body_mb must be greater than 0"},
        ValidationCase{"MaxBodyOnePasses", "server:\n  max-body-mb: 1\n", ""},
        ValidationCase{"MaxDimensionZero", "image-pipeline:\n  max-dimension: 0\n",
                       "image_pipeline.max_dimension must be greater than 0"},
        ValidationCase{"JpegQualityZero", "image-pipeline:\n  jpeg-quality: 0\n",
                       "image_pipeline.jpeg_quality must be between 1 and 100"},
        ValidationCase{"JpegQualityAbove100", "image-pipeline:\n  jpeg-quality: 101\n",
                       "image_pipeline.jpeg_quality must be between 1 and 100"},
        ValidationCase{"JpegQualityHundredPasses", "image-pipeline:\n  jpeg-quality: 100\n", ""},
        ValidationCase{"JpegQualityOnePasses", "image-pipeline:\n  jpeg-quality: 1\n", ""},
        ValidationCase{"LineBreakInUpstreamUrl",
                       "server:\n  upstream-url: \"http://x/v1\\r\\nX-Injected: 1\"\n",
                       "server.upstream_url must not contain control characters"},
        ValidationCase{"NulInEndpoint", "llm:\n  endpoint: \"http://x/\\0\"\n",
                       "llm.endpoint must not contain control characters"},
        ValidationCase{"DeleteInEndpoint", "llm:\n  endpoint: \"http://x/\\x7f\"\n",
                       "llm.endpoint must not contain control characters"},
        ValidationCase{"NonAsciiUrlPasses", "server:\n  upstream-url: \"http://x/v1/\u00e9\"\n", ""},
        ValidationCase{"UpstreamBodyLimitZero", "server:\n  max-upstream-body-mb: 0\n",
                       "server.max_upstream_body_mb must be greater than 0"},
        ValidationCase{"ClientWriteTimeoutZero", "server:\n  client-write-timeout-secs: 0\n",
                       "server.client_write_timeout_secs must be greater than 0"},
        ValidationCase{"ClientBodyTimeoutZero", "server:\n  client-body-timeout-secs: 0\n",
                       "server.client_body_timeout_secs must be greater than 0"},
        ValidationCase{"MaxConnectionsZero", "server:\n  max-connections: 0\n",
                       "server.max_connections must be greater than 0"},
        ValidationCase{"RedisBackendPasses", "cache:\n  backend: \"redis://127.0.0.1:6379/2\"\n", ""},
        ValidationCase{"UnknownBackend", "cache:\n  backend: \"memcache://x\"\n",
                       "cache.backend must be \"lmdb\" or \"redis://host:port/db\": unknown backend"},
        ValidationCase{"FirstBrokenRuleWins",
                       "image-pipeline:\n  jpeg-quality: 0\n  max-dimension: 0\nserver:\n  bind: \"\"\n",
                       "server.bind must not be empty"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quellbox::config
