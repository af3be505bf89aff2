#include "server/token_usage.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>

#include "types/json_reader.hpp"

namespace quellbox::server {
namespace {

// Reads the answer as it is parsed, without building its tree: a relayed answer is read once per
// request, and only three members of it matter. Where a member is repeated, the last one counts, as
// in a parsed tree.
class AnswerScan {
public:
    static constexpr std::size_t max_array_size = -1;
    static constexpr std::size_t max_object_size = -1;
    static constexpr std::size_t max_string_size = -1;
    static constexpr std::size_t max_key_size = -1;

    AnswerReading reading;

    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }

    bool on_object_begin(boost::json::error_code&) {
        if (depth_ == 1 && member_ == Member::Usage) {
            in_usage_ = true;
            reading.usage.prompt_tokens.reset();
            reading.usage.completion_tokens.reset();
        } else {
            value_is_not_a_count();
        }
        open();
        return true;
    }
    bool on_object_end(std::size_t, boost::json::error_code&) {
        if (--depth_ == 1) in_usage_ = false;
        return true;
    }
    bool on_array_begin(boost::json::error_code&) {
        const bool choices = depth_ == 1 && member_ == Member::Choices;
        value_is_not_a_count();
        open();
        if (choices) choices_open_ = true;
        return true;
    }
    bool on_array_end(std::size_t size, boost::json::error_code&) {
        // Arrays nested in "choices" end deeper; its own end is the one back at the root's members.
        if (--depth_ == 1 && choices_open_) {
            reading.has_choices = size > 0;
            choices_open_ = false;
        }
        return true;
    }

    bool on_key_part(boost::json::string_view part, std::size_t, boost::json::error_code&) {
        append_key(part);
        return true;
    }
    bool on_key(boost::json::string_view part, std::size_t, boost::json::error_code&) {
        append_key(part);
        const std::string_view key = key_fits_ ? std::string_view(key_.data(), key_size_) : std::string_view();
        member_ = Member::None;
        if (depth_ == 1) {
            if (key == "usage") member_ = Member::Usage;
            if (key == "choices") member_ = Member::Choices;
        } else if (depth_ == 2 && in_usage_) {
            if (key == "prompt_tokens") member_ = Member::PromptTokens;
            if (key == "completion_tokens") member_ = Member::CompletionTokens;
        }
        key_size_ = 0;
        key_fits_ = true;
        return true;
    }

    bool on_uint64(std::uint64_t value, boost::json::string_view, boost::json::error_code&) {
        count(value);
        return true;
    }
    bool on_int64(std::int64_t value, boost::json::string_view, boost::json::error_code&) {
        if (value >= 0) {
            count(static_cast<std::uint64_t>(value));
        } else {
            value_is_not_a_count();
        }
        return true;
    }
    bool on_double(double, boost::json::string_view, boost::json::error_code&) { return scalar(); }
    bool on_string_part(boost::json::string_view, std::size_t, boost::json::error_code&) { return true; }
    bool on_string(boost::json::string_view, std::size_t, boost::json::error_code&) { return scalar(); }
    bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_bool(bool, boost::json::error_code&) { return scalar(); }
    bool on_null(boost::json::error_code&) { return scalar(); }
    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

private:
    enum class Member { None, Usage, Choices, PromptTokens, CompletionTokens };

    void open() {
        ++depth_;
        member_ = Member::None;
    }
    bool scalar() {
        value_is_not_a_count();
        return true;
    }
    // The member just named holds a value that is not what it counts for.
    void value_is_not_a_count() {
        switch (member_) {
            case Member::Usage:
                reading.usage.prompt_tokens.reset();
                reading.usage.completion_tokens.reset();
                break;
            case Member::Choices: reading.has_choices = false; break;
            case Member::PromptTokens: reading.usage.prompt_tokens.reset(); break;
            case Member::CompletionTokens: reading.usage.completion_tokens.reset(); break;
            case Member::None: break;
        }
        member_ = Member::None;
    }
    void count(std::uint64_t value) {
        if (member_ == Member::PromptTokens) {
            reading.usage.prompt_tokens = value;
        } else if (member_ == Member::CompletionTokens) {
            reading.usage.completion_tokens = value;
        } else {
            value_is_not_a_count();
        }
        member_ = Member::None;
    }
    // Only short keys can be among those looked for; a longer one is kept as not fitting.
    void append_key(boost::json::string_view part) {
        if (!key_fits_ || part.size() > key_.size() - key_size_) {
            key_fits_ = false;
            return;
        }
        std::copy(part.begin(), part.end(), key_.begin() + key_size_);
        key_size_ += part.size();
    }

    int depth_ = 0;
    Member member_ = Member::None;
    bool in_usage_ = false;
    bool choices_open_ = false;
    std::array<char, 24> key_{};
    std::size_t key_size_ = 0;
    bool key_fits_ = true;
};

}  // namespace

TokenUsage read_token_usage(std::string_view json) { return read_answer(json).usage; }

AnswerReading read_answer(std::string_view json) {
    // Nested as deep as the wire records may be: a body they accept has its usage counted.
    boost::json::parse_options options;
    options.max_depth = types::JsonReader::kMaxDepth;
    boost::json::basic_parser<AnswerScan> parser(options);
    boost::json::error_code ec;
    const std::size_t used = parser.write_some(false, json.data(), json.size(), ec);
    // Whatever follows the document makes the text other than JSON.
    if (ec || used != json.size()) return {};
    AnswerReading reading = parser.handler().reading;
    reading.usage.parsed = true;
    return reading;
}

}  // namespace quellbox::server
