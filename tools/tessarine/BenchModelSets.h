#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testing/RandomModels.h"

namespace tessarine::cli {

/// Model sets with random weights for `tessarine bench`, written on first use
/// and reused afterwards (each set is written under a temporary name and renamed
/// when complete, so an interrupted run never leaves a half-written set behind).
///
/// Layout below the folder:
///   corvel-tdt-0.6b-v3/  a complete 8-bit set (Preprocessor, Encoder, EncoderInt4,
///                        Decoder, JointDecisionv3, corvel_vocab.json)
///   float32/             Encoder, Decoder and JointDecisionv3 with float32 weights
/// Both hold the same random values (fixed seed), quantised or not.
///
/// Thread safety: not thread-safe; one writer per folder.
struct BenchModelSets {
    /// Full size: 128 mel bins; Conformer of 24 blocks, d_model 1024, 8 heads, FFN
    /// 4096, kernel 9, 256 subsampling channels; decoder 2 × 640 LSTM over 8193
    /// embeddings; joint 640 over 8192 tokens + blank + 5 durations. `small` is a
    /// tiny set of the same kinds for checking the tool itself.
    BenchModelSets(std::filesystem::path folder, bool small);

    /// Writes the sets that are missing; `float32` also the float32 set.
    /// Progress goes to standard error.
    void ensure(bool float32) const;

    std::filesystem::path quantisedSet() const { return folder_ / "corvel-tdt-0.6b-v3"; }
    std::filesystem::path float32Set() const { return folder_ / "float32"; }

    /// The same networks as Core ML ML programs, written from the native sets by
    /// tools/model/write_mlprogram.py (run with /usr/bin/python3, numpy only) the
    /// way a converter lays them out: channel-first [1, C, 1, T] tensors, 1×1
    /// convolutions for linear layers, fp16 compute. `precision` is
    ///   int8     the 8-bit set's encoder, decoder and joint (its int8 matrices
    ///            exactly, through constexpr_affine_dequantize);
    ///   int4     the 4-bit encoder (constexpr_blockwise_shift_scale, iOS 18);
    ///   float16  the float32 set's networks with fp16 weights.
    std::filesystem::path mlProgramSet(const std::string& precision) const { return folder_ / ("mlprogram-" + precision); }

    /// Writes the ML-program sets for `precisions` that are missing. Returns false
    /// (after saying why on standard error) when the writer cannot run; the
    /// native sets must exist (ensure()).
    bool ensureMlPrograms(const std::vector<std::string>& precisions) const;

    /// Mel bins, encoder width and decoder width of the sets.
    std::int64_t melBins() const noexcept;
    std::int64_t encoderWidth() const noexcept;
    std::int64_t decoderWidth() const noexcept;
    std::int64_t decoderLayers() const noexcept { return 2; }
    /// The encoder's dimensions.
    ml::testing::EncoderSize encoderSize() const noexcept;

private:
    std::filesystem::path folder_;
    bool small_;
};

}  // namespace tessarine::cli
