#include "image/text_reader.hpp"

#include <allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>

#include <algorithm>
#include <memory>

// From the OpenMP runtime that the recogniser runs its thread teams on. Declared here, not through
// omp.h: the fuzz tree's compiler ships no omp.h of its own.
extern "C" void omp_set_max_active_levels(int max_levels);

namespace quellbox::image {
namespace {

struct Recogniser {
    tesseract::TessBaseAPI api;
    bool ready = false;
};

Recogniser* recogniser() {
    thread_local std::unique_ptr<Recogniser> instance;
    if (!instance) {
        setMsgSeverity(L_SEVERITY_NONE);
        // The recogniser would split each page over a team of threads as wide as the machine, whose
        // members wait on each other at every step: with recognitions already running side by side on
        // the worker threads, and other work on the cores, one page then took seconds instead of a
        // fraction of one. Each recognition stays on the thread that asked for it.
        omp_set_max_active_levels(0);
        instance = std::make_unique<Recogniser>();
        instance->ready = instance->api.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) == 0;
        // Its diagnostics would go to the process's standard error, between our log lines.
        instance->api.SetVariable("debug_file", "/dev/null");
    }
    return instance->ready ? instance.get() : nullptr;
}

// Null and all-blank text both give an empty string. In " Hi\n", first is 1 and last is 2, so two
// characters are kept.
std::string trimmed(const char* text) {
    std::string_view view(text ? text : "");
    const std::size_t first = view.find_first_not_of(" \t\r\n\f");
    if (first == std::string_view::npos) return {};
    const std::size_t last = view.find_last_not_of(" \t\r\n\f");
    return std::string(view.substr(first, last - first + 1));
}

}  // namespace

std::expected<TextReading, std::string> read_text(const GreyPixels& pixels,
                                                  std::chrono::milliseconds budget) {
    Recogniser* engine = recogniser();
    if (!engine) return std::unexpected("the text recogniser cannot load its English data");
    tesseract::TessBaseAPI& api = engine->api;
    api.SetPageSegMode(tesseract::PSM_AUTO);
    api.SetImage(pixels.data.data(), pixels.width, pixels.height, 1, pixels.width);
    // Screens and renders carry no resolution; this one keeps the recogniser from guessing and saying so.
    api.SetSourceResolution(96);

    tesseract::ETEXT_DESC monitor;
    monitor.set_deadline_msecs(
        static_cast<std::int32_t>(std::clamp<std::int64_t>(budget.count(), 1, INT32_MAX)));
    const bool recognised = api.Recognize(&monitor) == 0;
    TextReading reading;
    reading.timed_out = monitor.deadline_exceeded();
    if (reading.timed_out || !recognised) {
        // Asking for the text now would start the recognition over, this time without a deadline.
        api.Clear();
        if (reading.timed_out) return reading;
        return std::unexpected("text recognition failed");
    }
    std::unique_ptr<char[]> text(api.GetUTF8Text());
    reading.text = trimmed(text.get());
    std::unique_ptr<int[]> confidences(api.AllWordConfidences());
    double total = 0;
    for (const int* confidence = confidences.get(); confidence && *confidence >= 0; ++confidence) {
        total += *confidence;
        ++reading.words;
    }
    reading.mean_confidence = reading.words == 0 ? 0.0 : total / static_cast<double>(reading.words) / 100.0;
    api.Clear();
    return reading;
}

}  // namespace quellbox::image
