#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "asr/Vocabulary.h"
#include "runtime/ComputeUnits.h"
#include "runtime/Model.h"
#include "store/AsrModelVersion.h"
#include "store/AsrModelsError.h"
#include "store/CorvelEncoderPrecision.h"
#include "store/DownloadProgress.h"

namespace tessarine {

/// The loaded networks and vocabulary of one Corvel TDT model version.
///
/// A plain value; the networks are shared, immutable and safe to use from any
/// thread at once (see ml::Model).
///
/// Folder rule: every operation given a folder works in its parent — the set
/// lives in parent(folder) / folderName of the version's repository. With the
/// default folder the two are the same; with another folder, the models go to a
/// sibling folder named after the repository. loadFromFolder and
/// modelsExistInFolder take the folder itself instead.
///
/// No operation deletes a folder: a damaged set in the cache is replaced by a
/// fresh copy only once that has arrived and loads (see
/// DownloadUtils::loadModels), and a forced download does the same.
///
/// The static operations block; progress handlers may be called from any
/// thread. Errors of the downloader and the runtime (HuggingFaceDownloadError,
/// ModelRegistry::Error, SystemError, ml::ModelError) pass through unwrapped;
/// the set's own are AsrModelsError. A triggered stop token throws
/// CancellationError. Two downloads or loads of one version at once are not
/// coordinated; callers serialise them.
struct AsrModels {
    /// The encoder; null for tdtCtc110m, whose preprocessor includes it.
    ml::ModelPtr encoder;
    ml::ModelPtr preprocessor;
    ml::ModelPtr decoder;
    ml::ModelPtr joint;
    /// The CTC head; only ever set for tdtCtc110m.
    ml::ModelPtr ctcHead;
    ml::ModelConfiguration configuration;
    Vocabulary vocabulary;
    AsrModelVersion version = AsrModelVersion::v3;

    /// True unless the version is tdtCtc110m.
    bool usesSplitFrontend() const noexcept { return version != AsrModelVersion::tdtCtc110m; }

    /// The v2 set: preprocessor, encoder, decoder, joint.
    static std::set<std::string> requiredModelNames();

    /// Makes sure the version's set is cached and returns `directory` (default:
    /// defaultCacheDirectory of the version). With `force` a fresh copy is
    /// downloaded next to the repository folder and, once every network of it
    /// loads, replaces the set's files there (other files stay); otherwise a
    /// complete cache returns at once without any request. Loads every network
    /// once on the way. ctcZhCn throws AsrModelsError(downloadFailed).
    static std::filesystem::path download(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                          bool force = false, AsrModelVersion version = AsrModelVersion::v3,
                                          CorvelEncoderPrecision encoderPrecision = CorvelEncoderPrecision::int8,
                                          const DownloadUtils::ProgressHandler& progressHandler = {},
                                          std::stop_token stop = {});

    /// Loads the networks (downloading or repairing what is missing) and the
    /// vocabulary. Without a configuration: cpuAndNeuralEngine with low-precision
    /// accumulation allowed. Only its compute units and thread count are used
    /// for loading (the preprocessor runs on cpuOnly unless the encoder is fused
    /// into it). ctcZhCn
    /// throws AsrModelsError(loadingFailed).
    static AsrModels load(const std::filesystem::path& directory,
                          const std::optional<ml::ModelConfiguration>& configuration = std::nullopt,
                          AsrModelVersion version = AsrModelVersion::v3,
                          CorvelEncoderPrecision encoderPrecision = CorvelEncoderPrecision::int8,
                          const DownloadUtils::ProgressHandler& progressHandler = {}, std::stop_token stop = {});

    /// Loads the set from `folder` itself (no folder rule) without the network
    /// and without changing anything there: a model set a user keeps somewhere
    /// of their own. A missing network or vocabulary throws
    /// AsrModelsError(modelNotFound); a damaged one the runtime's
    /// ml::ModelError; the CTC head (tdtCtc110m) is "CtcHead.mlmodelc" in the
    /// folder when present. Otherwise as load.
    static AsrModels loadFromFolder(const std::filesystem::path& folder,
                                    const std::optional<ml::ModelConfiguration>& configuration = std::nullopt,
                                    AsrModelVersion version = AsrModelVersion::v3,
                                    CorvelEncoderPrecision encoderPrecision = CorvelEncoderPrecision::int8,
                                    std::stop_token stop = {});

    /// download (without force), then load from the folder it returned.
    static AsrModels downloadAndLoad(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                     const std::optional<ml::ModelConfiguration>& configuration = std::nullopt,
                                     AsrModelVersion version = AsrModelVersion::v3,
                                     CorvelEncoderPrecision encoderPrecision = CorvelEncoderPrecision::int8,
                                     const DownloadUtils::ProgressHandler& progressHandler = {},
                                     std::stop_token stop = {});

    /// load from defaultCacheDirectory(version) with the int8 encoder.
    static AsrModels loadFromCache(const std::optional<ml::ModelConfiguration>& configuration = std::nullopt,
                                   AsrModelVersion version = AsrModelVersion::v3,
                                   const DownloadUtils::ProgressHandler& progressHandler = {},
                                   std::stop_token stop = {});

    /// load of v3 with the int8 encoder from `directory`, or from the default
    /// folder of corvelV3.
    static AsrModels loadWithAutoRecovery(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                          const std::optional<ml::ModelConfiguration>& configuration = std::nullopt,
                                          const DownloadUtils::ProgressHandler& progressHandler = {},
                                          std::stop_token stop = {});

    /// True when every required model and the vocabulary exist (existence only)
    /// in the set's folder.
    static bool modelsExist(const std::filesystem::path& directory, AsrModelVersion version,
                            CorvelEncoderPrecision encoderPrecision);
    /// The same for the set in `folder` itself (no folder rule).
    static bool modelsExistInFolder(const std::filesystem::path& folder, AsrModelVersion version,
                                    CorvelEncoderPrecision encoderPrecision);
    /// The same with the version read from the folder's path (lower-cased, the
    /// first of "corvel-tdt-ctc-110m", "corvel-tdt-0.6b-v2", "corvel-tdt-0.6b-v3",
    /// "corvel-ja" it contains; v3 without a match) and the int8 encoder.
    static bool modelsExist(const std::filesystem::path& directory);

    /// True when every network of the cached default set loads on the CPU.
    static bool isModelValid(AsrModelVersion version = AsrModelVersion::v3,
                             CorvelEncoderPrecision encoderPrecision = CorvelEncoderPrecision::int8);

    /// MLModelConfigurationUtils::defaultModelsDirectory of the version's cache repository.
    static std::filesystem::path defaultCacheDirectory(AsrModelVersion version = AsrModelVersion::v3);

    /// cpuAndNeuralEngine, low-precision accumulation allowed.
    static ml::ModelConfiguration defaultConfiguration();
    /// cpuOnly when $CI exists, else cpuAndNeuralEngine; low-precision
    /// accumulation = enableFP16.
    static ml::ModelConfiguration optimizedConfiguration(bool enableFP16 = true);
    /// Prediction options without output backings.
    static ml::PredictionOptions optimizedPredictionOptions();
};

/// The description the joint network's absence gets: "Failed to load joint
/// model <file>", for v3 followed by " (required for v3; delete the models
/// directory to force a fresh download)".
std::string missingJointMessage(AsrModelVersion version, const std::string& jointFileName);

}  // namespace tessarine
