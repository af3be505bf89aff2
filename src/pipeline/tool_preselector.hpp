#pragma once
// ToolPreSelector: for a request answered on the workstation, proposes the shell commands whose output
// would answer it, by a few fixed keyword rules over the latest user message. The commands are only
// proposed; nothing in the system runs them. Pure functions over its own copy of the tool-execution
// settings (only `enabled` is read), safe to call from any number of threads at once.

#include <vector>

#include "config/config.hpp"
#include "types/chat_message.hpp"
#include "types/intent.hpp"
#include "types/pipeline_records.hpp"

namespace quellbox::pipeline {

class ToolPreSelector {
  public:
    explicit ToolPreSelector(config::ToolExecutionConfig config) : config_(std::move(config)) {}

    // Nothing when disabled; otherwise extract_commands for SHELL, or for SIMPLE_CODE with a confidence
    // strictly above 0.8 (a fixed bar, not the routing threshold); nothing for anything else.
    std::vector<types::LocalCommand> select(const types::IntentClassification& classification,
                                            const std::vector<types::ChatMessage>& messages) const;

    // From the last user message, lower-cased: a listing of src or tests when it asks to list, show or
    // say what's in something, then a file count when it asks to count files. Zero, one or two commands.
    static std::vector<types::LocalCommand> extract_commands(const std::vector<types::ChatMessage>& messages);

  private:
    config::ToolExecutionConfig config_;
};

}  // namespace quellbox::pipeline
