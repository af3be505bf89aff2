// The classifier's reading of the local model's answer, on any text: a classification or an Intent
// error, never a crash; a failure always says why.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "intent/intent_classifier.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    auto classification = quellbox::intent::IntentClassifier::parse_classification_response(answer);
    if (!classification && classification.error().text().empty()) std::abort();
    return 0;
}
