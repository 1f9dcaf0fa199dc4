#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "store/CorvelEncoderPrecision.h"
#include "store/Repo.h"

namespace tessarine {

/// File names of the compiled models and vocabularies, per model family.
///
/// Every compiled model is a directory whose name ends in ".mlmodelc". The
/// required sets list compiled models only, never the vocabulary file.
/// Pure data; use from any thread.
namespace ModelNames {

/// The TDT models of versions v2 and v3 and the fused 110m model.
namespace ASR {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view joint = "JointDecision";
inline constexpr std::string_view ctcHead = "CtcHead";

inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
inline constexpr std::string_view encoderInt4File = "EncoderInt4.mlmodelc";
inline constexpr std::string_view decoderFile = "Decoder.mlmodelc";
inline constexpr std::string_view jointFile = "JointDecision.mlmodelc";
inline constexpr std::string_view jointV3File = "JointDecisionv3.mlmodelc";
inline constexpr std::string_view ctcHeadFile = "CtcHead.mlmodelc";

inline constexpr std::string_view vocabularyFile = "corvel_vocab.json";

/// Preprocessor, encoder, decoder and joint (v2).
std::set<std::string> requiredModels();
/// Preprocessor, decoder and joint (the fused 110m model).
std::set<std::string> requiredModelsFused();
/// Preprocessor, the precision's encoder, decoder and the v3 joint.
std::set<std::string> requiredModelsV3(CorvelEncoderPrecision precision);
/// "corvel_vocab.json" for every repository.
std::string vocabulary(Repo repo);
}  // namespace ASR

/// The Japanese TDT model.
namespace TDTJa {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view decoder = "Decoderv2";
inline constexpr std::string_view joint = "Jointerv2";

inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "Decoderv2.mlmodelc";
inline constexpr std::string_view jointFile = "Jointerv2.mlmodelc";

inline constexpr std::string_view vocabularyFile = "vocab.json";

std::set<std::string> requiredModels();
}  // namespace TDTJa

/// The compiled models a repository must provide. For corvelV3 the variant
/// selects the encoder: exactly "int4" gives the 4-bit set, anything else
/// (none, "int8", "INT4") the 8-bit one. The CTC-only zh-CN repository is
/// fetched whole (empty set: every file of the repository); the CTC 110m
/// repository provides the CTC head.
std::set<std::string> getRequiredModelNames(Repo repo, const std::optional<std::string>& variant = std::nullopt);

}  // namespace ModelNames
}  // namespace tessarine
