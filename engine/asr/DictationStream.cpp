/*
 * Buffers a recording as it arrives, finds where speech starts with checks on a background thread,
 * and feeds the audio from there to the chunk stream. One mutex guards the buffer, the known start
 * and the flags. checkPending_ allows one check at a time, which is why tracker_ can be used
 * outside the lock. speechIn() closes the feeding, and recognise() then collects the text.
 */
#include "asr/DictationStream.h"

#include <cstring>

#include "asr/AsrManager.h"

namespace tessarine {

DictationStream::DictationStream(ASRConfig config, AsrModels models, std::optional<VoiceActivityDetector> voiceActivity,
                                 std::optional<Language> language)
    : voiceActivity_(std::move(voiceActivity)), chunks_(std::move(config), std::move(models), language) {
    if (voiceActivity_) {
        tracker_.emplace(*voiceActivity_);
        nextCheck_ = tracker_->nextCheck();
    } else {
        // With no detector, speech counts as starting at sample 0, so append() feeds the chunks
        // directly and never submits a check.
        speechStart_ = 0;
    }
}

// Cancelling first lets a queued check return early when background_, the first member destroyed,
// finishes its work.
DictationStream::~DictationStream() { cancel(); }

void DictationStream::append(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    if (ended_ || cancelled_) return;
    recording_.insert(recording_.end(), samples.begin(), samples.end());
    if (speechStart_) {
        chunks_.append(samples);
    } else if (!checkPending_ && recording_.size() >= nextCheck_) {
        checkPending_ = true;
        background_.submit([this] { checkForSpeech(); });
    }
}

void DictationStream::checkForSpeech() {
    std::vector<float> soFar;
    {
        std::lock_guard lock(mutex_);
        if (ended_ || cancelled_) {
            checkPending_ = false;
            return;
        }
        // A copy is needed because append() may reallocate recording_ during the check.
        soFar = recording_;
    }
    // The checks look at up to the whole recording so far: outside the lock,
    // so the capture thread never waits for them.
    const std::optional<std::size_t> start = tracker_->update(soFar);
    std::lock_guard lock(mutex_);
    checkPending_ = false;
    nextCheck_ = tracker_->nextCheck();
    if (ended_ || cancelled_) return;
    if (start) {
        speechStart_ = start;
        // This includes samples that arrived during the check: start 8000 in a recording of 20000
        // feeds 12000. Setting the start under the same lock lets append() continue without a gap
        // or repeat.
        chunks_.append(std::span<const float>(recording_).subspan(*start));
    } else if (recording_.size() >= nextCheck_) {
        checkPending_ = true;
        background_.submit([this] { checkForSpeech(); });
    }
}

void DictationStream::cancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    chunks_.cancel();
}

std::optional<std::size_t> DictationStream::speechStart() const {
    std::lock_guard lock(mutex_);
    return speechStart_;
}

std::optional<SampleRange> DictationStream::speechIn(std::span<const float> recording) {
    std::optional<std::size_t> tracked;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        // The tracked start is an index into the appended samples, so it is used only if
        // `recording` begins with the same bytes.
        const bool sameBeginning = recording_.empty() || (recording_.size() <= recording.size() &&
                                   std::memcmp(recording_.data(), recording.data(), recording_.size() * sizeof(float)) == 0);
        if (sameBeginning) tracked = speechStart_;
    }
    if (!voiceActivity_) return SampleRange{0, recording.size()};
    return speechBounds(*voiceActivity_, recording, tracked);
}

ASRResult DictationStream::recognise(AsrManager& manager, std::span<const float> speech, TdtDecoderState& decoderState,
                                     std::stop_token stop) {
    return chunks_.finish(manager, speech, decoderState, std::move(stop));
}

}  // namespace tessarine
