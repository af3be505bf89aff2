#pragma once
// FastClassifier: classifies a conversation without asking any model, by fixed phrases in its latest
// user message. Eight keyword groups are tried in a fixed order (shell work first, then meta questions,
// simple code, debugging, vision, review, architecture, exploration) and the first group with a phrase
// that occurs in the lower-cased message decides; each group has its own confidence and reasoning.
// Phrases match anywhere, inside words too ("bug" in "debugging"), and a phrase that ends in a space
// does not match at the very end of the text. The text is lower-cased once (full Unicode, root locale)
// and searched once for all phrases. Pure: no state, no I/O, cannot fail; safe from any thread.

#include <vector>

#include "types/chat_message.hpp"
#include "types/intent.hpp"

namespace quellbox::intent {

struct FastClassifier {
    // UNKNOWN with 0.3 when there is no user message, when the latest one is empty ("No user message
    // found") or when no phrase matches ("No patterns matched, using default"). sub_intent stays absent.
    static types::IntentClassification classify_fast(const std::vector<types::ChatMessage>& messages);
};

}  // namespace quellbox::intent
