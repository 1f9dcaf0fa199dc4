/*
 * Gathers the encoder's inputs by name from the preprocessor's output and input. It first tests
 * whether the output alone is enough and otherwise fills a new dictionary provider, one declared
 * name at a time.
 */
#include "asr/EncoderInput.h"

#include <string>

#include "asr/ASRError.h"

namespace tessarine {

namespace {

std::string joined(const std::set<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text;
}

}  // namespace

std::shared_ptr<const ml::FeatureProvider> makeEncoderInput(
    const ml::Model& encoder, const std::shared_ptr<const ml::FeatureProvider>& preprocessorOutput,
    const ml::FeatureProvider& preprocessorInput) {
    const std::set<std::string> declared = encoder.modelDescription().inputNames();
    bool allInOutput = true;
    for (const std::string& name : declared) {
        if (!preprocessorOutput->featureValue(name)) {
            allInOutput = false;
            break;
        }
    }
    // The caller then shares ownership of the preprocessor's own output object.
    if (allInOutput) return preprocessorOutput;

    auto input = std::make_shared<ml::DictionaryFeatureProvider>();
    for (const std::string& name : declared) {
        std::optional<ml::FeatureValue> value = preprocessorOutput->featureValue(name);
        // The fallback is asked only when the output lacks the name, so the output wins if both
        // hold it.
        if (!value) value = preprocessorInput.featureValue(name);
        if (!value) {
            // The set is sorted, so the first missing name in that order is the one reported.
            throw ASRError::processingFailed("Missing required encoder input: " + name +
                                             ". Available inputs: " + joined(preprocessorOutput->featureNames()) +
                                             ", fallback inputs: " + joined(preprocessorInput.featureNames()));
        }
        input->set(name, *value);
    }
    return input;
}

}  // namespace tessarine
