/*
 * Downloads, checks and loads the networks and vocabulary of one speech recognition model version.
 * A version and an encoder precision are turned into file names, and a shared routine loads those
 * files in a fixed order through loader functions supplied by its caller, so the cached and the
 * plain-folder route differ only in where files come from. On the cached route the directory
 * argument is not read itself: its last component is replaced by the repository's folder name. A
 * version without a download repository is refused before any file is touched.
 */
#include "store/AsrModels.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <vector>

#include "shared/Error.h"
#include "store/AsrModelsLogger.h"
#include "store/CacheRepair.h"
#include "store/DownloadUtils.h"
#include "store/FileSystemUtils.h"
#include "store/MLModelConfigurationUtils.h"
#include "store/ModelNames.h"
#include "store/VocabularyLoader.h"

namespace tessarine {

namespace fs = std::filesystem;

const AppLogger& asrModelsLogger() {
    // Built on the first call, and the language guarantees that this happens once even when
    // threads call it together.
    static const AppLogger instance("AsrModels");
    return instance;
}

namespace {

/// The compiled models of one version, by role.
struct VersionFiles {
    std::string preprocessor;
    // Empty when the preprocessor already includes the encoder, as for tdtCtc110m.
    std::optional<std::string> encoder;
    std::string decoder;
    std::string joint;
};

// Only v3 reads the precision, which names its encoder file, and only v3 uses jointV3File. The
// remaining versions have one fixed set of names each.
VersionFiles filesOf(AsrModelVersion version, CorvelEncoderPrecision precision) {
    namespace ASR = ModelNames::ASR;
    namespace Ja = ModelNames::TDTJa;
    switch (version.value()) {
        case AsrModelVersion::v3:
            return {std::string(ASR::preprocessorFile), precision.encoderFileName(), std::string(ASR::decoderFile),
                    std::string(ASR::jointV3File)};
        case AsrModelVersion::tdtCtc110m:
            return {std::string(ASR::preprocessorFile), std::nullopt, std::string(ASR::decoderFile),
                    std::string(ASR::jointFile)};
        case AsrModelVersion::tdtJa:
            return {std::string(Ja::preprocessorFile), std::string(Ja::encoderFile), std::string(Ja::decoderFile),
                    std::string(Ja::jointFile)};
        // ctcZhCn is listed to complete the switch; download, load and loadFromFolder turn it away
        // before they ask for file names.
        case AsrModelVersion::v2:
        case AsrModelVersion::ctcZhCn:
            break;
    }
    return {std::string(ASR::preprocessorFile), std::string(ASR::encoderFile), std::string(ASR::decoderFile),
            std::string(ASR::jointFile)};
}

/// One compiled model and the units to load it with.
struct ModelSpecification {
    std::string fileName;
    ml::ComputeUnits computeUnits;
};

/// The folder a set is cached in: the given folder's parent / the repository's folder name.
fs::path parentOf(const fs::path& directory) {
    // "models/" has an empty file name; its parent would be "models" itself.
    return directory.has_filename() ? directory.parent_path() : directory.parent_path().parent_path();
}

// Swaps the last component of the directory for the repository's folder name: /data/custom becomes
// /data/ followed by that name. Sets of different versions therefore sit side by side under one
// parent, whatever the given folder is called.
fs::path repositoryFolder(const fs::path& directory, AsrModelVersion version) {
    return parentOf(directory) / version.cacheRepo().folderName();
}

// Only v3 passes a variant to the downloader, matching filesOf, where the precision also matters
// for v3 alone. The two have to change together.
std::optional<std::string> variantOf(AsrModelVersion version, CorvelEncoderPrecision precision) {
    if (version == AsrModelVersion::v3) return precision.rawValue();
    return std::nullopt;
}

// For ctcZhCn and the load functions this gives "CTC-only model ctcZhCn must be loaded via its
// dedicated manager class (e.g., CtcZhCnManager)".
std::string ctcOnlyMessage(AsrModelVersion version, const char* action, const char* example) {
    return "CTC-only model " + std::string(version.caseName()) + " must be " + action + " (e.g., " + example + ")";
}

/// The configuration one model is loaded with: the default one of `units`,
/// with the thread count of the set's configuration.
ml::ModelConfiguration modelConfiguration(ml::ComputeUnits units, int threadCount) {
    // Starts from the default rather than from a copy of the caller's configuration, so only the
    // caller's compute units and thread count reach a network. Its other fields are merely kept in
    // AsrModels::configuration.
    ml::ModelConfiguration configuration = MLModelConfigurationUtils::defaultConfiguration(units);
    configuration.threadCount = threadCount;
    return configuration;
}

/// Loads one compiled model of the version through the downloader.
ml::ModelPtr loadOne(const fs::path& directory, AsrModelVersion version, CorvelEncoderPrecision precision,
                     const std::string& fileName, const ml::ModelConfiguration& configuration,
                     const DownloadUtils::ProgressHandler& progressHandler, const std::stop_token& stop) {
    // Dereferencing downloadRepo requires a version that has one; download and load check this
    // before they call.
    auto models = DownloadUtils::loadModels(*version.downloadRepo(), {fileName}, parentOf(directory), configuration,
                                            variantOf(version, precision), progressHandler, stop);
    auto found = models.find(fileName);
    // Null means that the downloader returned no entry for the file. loadSet turns that into a
    // loadingFailed error naming the role.
    return found == models.end() ? nullptr : found->second;
}

// Gets the optional CTC head, first from a local copy and then through the downloader. Every
// failure except cancellation ends in a null result, so a missing head does not stop the rest of
// the set from loading.
ml::ModelPtr loadCtcHead(const fs::path& directory, ml::ComputeUnits units,
                         const DownloadUtils::ProgressHandler& progressHandler, const std::stop_token& stop) {
    const std::string fileName(ModelNames::ASR::ctcHeadFile);
    // The head has its own folder beside the set's, under the same parent.
    const fs::path local = parentOf(directory) / "corvel-tdt-ctc-110m" / fileName;
    if (DownloadUtils::existsAt(local)) {
        try {
            ml::ModelPtr head = ml::Model::load(local, MLModelConfigurationUtils::defaultConfiguration(units));
            asrModelsLogger().info("[Beta] Loaded CTC head model from local directory");
            return head;
        } catch (...) {
            // Only logged: control goes on to the downloader attempt below.
            asrModelsLogger().warning("CTC head model found but failed to load: " + local.string());
        }
    }
    try {
        auto models = DownloadUtils::loadModels(Repo::corvelCtc110m, {fileName}, parentOf(directory), units,
                                                std::nullopt, progressHandler, stop);
        if (auto found = models.find(fileName); found != models.end() && found->second) {
            asrModelsLogger().info("[Beta] Loaded CTC head model from HF repo");
            return found->second;
        }
    } catch (const CancellationError&) {
        // Without this handler the catch-all below would swallow the cancellation and the load
        // would carry on without a head.
        throw;
    } catch (...) {
        asrModelsLogger().warning("CTC head model not available: " + describe(std::current_exception()));
    }
    return nullptr;
}

using ModelLoader = std::function<ml::ModelPtr(const std::string& fileName, const ml::ModelConfiguration&)>;
using CtcHeadLoader = std::function<ml::ModelPtr(ml::ComputeUnits)>;

/// The networks in the order and with the units the set prescribes, then the
/// vocabulary, each through the given loaders.
AsrModels loadSet(const ModelLoader& loadModel, const CtcHeadLoader& loadHead, const fs::path& vocabularyPath,
                  const std::optional<ml::ModelConfiguration>& configuration, AsrModelVersion version,
                  CorvelEncoderPrecision encoderPrecision) {
    AsrModels models;
    models.version = version;
    // The configuration is stored in the result even when the caller gave none, so the units and
    // thread count used below can be read back from it.
    models.configuration = configuration.value_or(AsrModels::defaultConfiguration());
    const ml::ComputeUnits units = models.configuration.computeUnits;
    const VersionFiles files = filesOf(version, encoderPrecision);

    // Logs only a model that was really loaded. A null passes through, and the checks below decide
    // which error it becomes.
    auto loadLogged = [&](const std::string& fileName, ml::ComputeUnits modelUnits) {
        ml::ModelPtr model = loadModel(fileName, modelConfiguration(modelUnits, models.configuration.threadCount));
        if (model) asrModelsLogger().info("Loaded " + fileName + " with compute units: " + ml::computeUnitsName(modelUnits));
        return model;
    };

    // The fused preprocessor contains the encoder, so it runs on the set's units instead of being
    // held to the CPU.
    if (version == AsrModelVersion::tdtCtc110m) {
        models.preprocessor = loadLogged(files.preprocessor, units);
    } else {
        // A separate preprocessor runs on the CPU whatever units the caller asked for; the units
        // apply to the encoder and the later networks.
        models.preprocessor = loadLogged(files.preprocessor, ml::ComputeUnits::cpuOnly);
        // The dereference relies on filesOf leaving the encoder out for tdtCtc110m alone, which
        // took the other branch.
        models.encoder = loadLogged(*files.encoder, units);
    }
    if (!models.preprocessor) throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
    // A null encoder is normal for tdtCtc110m and an error for the others.
    if (version != AsrModelVersion::tdtCtc110m && !models.encoder) {
        throw AsrModelsError::loadingFailed("Failed to load encoder model (required for split frontend)");
    }

    models.decoder = loadLogged(files.decoder, units);
    if (!models.decoder) throw AsrModelsError::loadingFailed("Failed to load decoder model");

    // Called directly rather than through loadLogged, because the log line for this network leaves
    // out the compute units. The configuration is built in the same way.
    models.joint = loadModel(files.joint, modelConfiguration(units, models.configuration.threadCount));
    if (!models.joint) throw AsrModelsError::loadingFailed(missingJointMessage(version, files.joint));
    asrModelsLogger().info("Loaded " + files.joint);

    // The result is not checked: a null head is a valid outcome and leaves a usable set.
    if (version == AsrModelVersion::tdtCtc110m) models.ctcHead = loadHead(units);

    // Read last, so a problem with the vocabulary shows only after the networks have loaded.
    models.vocabulary = loadVocabularyFile(vocabularyPath);
    asrModelsLogger().info("Successfully loaded all ASR models with optimized compute units");
    return models;
}

}  // namespace

// For v2 the text ends after the file name; v3 adds advice on getting a fresh copy, as it is the
// one version that uses jointV3File.
std::string missingJointMessage(AsrModelVersion version, const std::string& jointFileName) {
    std::string message = "Failed to load joint model " + jointFileName;
    if (version == AsrModelVersion::v3) {
        message += " (required for v3; delete the models directory to force a fresh download)";
    }
    return message;
}

// Without a version argument this gives the v2 names, the same set that AsrModelVersion returns
// for v2.
std::set<std::string> AsrModels::requiredModelNames() { return ModelNames::ASR::requiredModels(); }

// Makes sure a set is in the cache and returns the directory it was asked for, or the default one,
// not the repository folder inside it. The result can thus be handed to load, which resolves the
// repository folder in the same way. With force the set is fetched again even when it is complete.
fs::path AsrModels::download(const std::optional<fs::path>& directory, bool force, AsrModelVersion version,
                             CorvelEncoderPrecision encoderPrecision,
                             const DownloadUtils::ProgressHandler& progressHandler, std::stop_token stop) {
    if (!version.downloadRepo()) {
        throw AsrModelsError::downloadFailed(
            ctcOnlyMessage(version, "downloaded via its dedicated model class", "CtcZhCnModels"));
    }
    const Repo repo = *version.downloadRepo();
    const fs::path target = directory.value_or(MLModelConfigurationUtils::defaultModelsDirectory(repo));
    asrModelsLogger().info("Downloading ASR models to: " + target.string());

    if (force) {
        // A fresh copy replaces the set only once all of it has arrived and
        // loads; nothing else in the folder is touched.
        const std::vector<std::string> names = [&] {
            const auto required = version.requiredModelNames(encoderPrecision);
            return std::vector<std::string>(required.begin(), required.end());
        }();
        // The destination is the same folder that modelsExist and load look in, so the new copy is
        // found by the next call.
        DownloadUtils::replaceWithFreshCopy(repo, names, repositoryFolder(target, version),
                                            MLModelConfigurationUtils::defaultConfiguration(ml::ComputeUnits::cpuOnly),
                                            variantOf(version, encoderPrecision), progressHandler, stop);
        asrModelsLogger().info("Successfully downloaded ASR models");
        return target;
    }
    // Needs every required model and the vocabulary, so a partial set counts as absent and goes on
    // to the downloader.
    if (modelsExist(target, version, encoderPrecision)) {
        asrModelsLogger().info("ASR models already present at: " + target.string());
        return target;
    }

    // From here the files are obtained by loading each network once through the downloader. The
    // compute units follow the pattern loadSet uses with the default configuration: a separate
    // preprocessor on the CPU, everything else on cpuAndNeuralEngine.
    const VersionFiles files = filesOf(version, encoderPrecision);
    std::vector<ModelSpecification> specifications;
    if (version == AsrModelVersion::tdtCtc110m) {
        for (const auto& name : {files.preprocessor, files.decoder, files.joint}) {
            specifications.push_back({name, ml::ComputeUnits::cpuAndNeuralEngine});
        }
    } else {
        specifications.push_back({files.preprocessor, ml::ComputeUnits::cpuOnly});
        for (const auto& name : {*files.encoder, files.decoder, files.joint}) {
            specifications.push_back({name, ml::ComputeUnits::cpuAndNeuralEngine});
        }
    }
    for (const ModelSpecification& specification : specifications) {
        // The loaded model is dropped at once because download returns only the folder; load opens
        // the files again.
        loadOne(target, version, encoderPrecision, specification.fileName,
                MLModelConfigurationUtils::defaultConfiguration(specification.computeUnits), progressHandler, stop);
    }
    asrModelsLogger().info("Successfully downloaded ASR models");
    return target;
}

// Loads a set from the cache, going through the downloader for each network. The directory stands
// for its parent, as in repositoryFolder, so a folder that directly holds the files under another
// name needs loadFromFolder instead.
AsrModels AsrModels::load(const fs::path& directory, const std::optional<ml::ModelConfiguration>& configuration,
                          AsrModelVersion version, CorvelEncoderPrecision encoderPrecision,
                          const DownloadUtils::ProgressHandler& progressHandler, std::stop_token stop) {
    if (!version.downloadRepo()) {
        throw AsrModelsError::loadingFailed(
            ctcOnlyMessage(version, "loaded via its dedicated manager class", "CtcZhCnManager"));
    }
    asrModelsLogger().info("Loading ASR models from: " + directory.string());
    // Capturing by reference works because loadSet finishes before this function returns and keeps
    // neither loader.
    const ModelLoader loader = [&](const std::string& fileName, const ml::ModelConfiguration& modelConfiguration) {
        return loadOne(directory, version, encoderPrecision, fileName, modelConfiguration, progressHandler, stop);
    };
    const CtcHeadLoader ctcHead = [&](ml::ComputeUnits units) {
        return loadCtcHead(directory, units, progressHandler, stop);
    };
    return loadSet(loader, ctcHead, repositoryFolder(directory, version) / version.vocabularyFileName(), configuration,
                   version, encoderPrecision);
}

// Loads from exactly the given folder and never calls the downloader to fetch anything, so a
// missing network is an error here.
AsrModels AsrModels::loadFromFolder(const fs::path& folder, const std::optional<ml::ModelConfiguration>& configuration,
                                    AsrModelVersion version, CorvelEncoderPrecision encoderPrecision,
                                    std::stop_token stop) {
    if (!version.downloadRepo()) {
        throw AsrModelsError::loadingFailed(
            ctcOnlyMessage(version, "loaded via its dedicated manager class", "CtcZhCnManager"));
    }
    asrModelsLogger().info("Loading ASR models from: " + folder.string());
    const ModelLoader loader = [&](const std::string& fileName, const ml::ModelConfiguration& modelConfiguration) {
        // Tested before each network because ml::Model::load is given no stop token; a stop
        // requested during one load takes effect at the next.
        if (stop.stop_requested()) throw CancellationError();
        const fs::path path = folder / fileName;
        // Checked ahead of loading so that the error carries the file name and the full path.
        if (!DownloadUtils::existsAt(path)) throw AsrModelsError::modelNotFound(fileName, path);
        return ml::Model::load(path, modelConfiguration);
    };
    const CtcHeadLoader ctcHead = [&](ml::ComputeUnits units) -> ml::ModelPtr {
        const fs::path path = folder / ModelNames::ASR::ctcHeadFile;
        // An absent head gives null as in loadCtcHead, but an exception from loading one that is
        // present passes on to the caller.
        if (!DownloadUtils::existsAt(path)) return nullptr;
        return ml::Model::load(path, MLModelConfigurationUtils::defaultConfiguration(units));
    };
    return loadSet(loader, ctcHead, folder / version.vocabularyFileName(), configuration, version, encoderPrecision);
}

AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& directory,
                                     const std::optional<ml::ModelConfiguration>& configuration,
                                     AsrModelVersion version, CorvelEncoderPrecision encoderPrecision,
                                     const DownloadUtils::ProgressHandler& progressHandler, std::stop_token stop) {
    // force is false, so a complete set is used as it stands. Passing the returned folder on makes
    // both steps resolve to the same repository folder, also when no directory was given.
    const fs::path folder = download(directory, false, version, encoderPrecision, progressHandler, stop);
    return load(folder, configuration, version, encoderPrecision, progressHandler, stop);
}

AsrModels AsrModels::loadFromCache(const std::optional<ml::ModelConfiguration>& configuration,
                                   AsrModelVersion version, const DownloadUtils::ProgressHandler& progressHandler,
                                   std::stop_token stop) {
    // The encoder precision is fixed at int8, which matters for v3 only; a v3 set with another
    // encoder has to go through load.
    return load(defaultCacheDirectory(version), configuration, version, CorvelEncoderPrecision::int8,
                progressHandler, stop);
}

// Behaves as load with the version fixed at v3 and the precision at int8, using the default v3
// folder when no directory is given.
AsrModels AsrModels::loadWithAutoRecovery(const std::optional<fs::path>& directory,
                                          const std::optional<ml::ModelConfiguration>& configuration,
                                          const DownloadUtils::ProgressHandler& progressHandler,
                                          std::stop_token stop) {
    const fs::path folder = directory.value_or(MLModelConfigurationUtils::defaultModelsDirectory(Repo::corvelV3));
    return load(folder, configuration, AsrModelVersion::v3, CorvelEncoderPrecision::int8, progressHandler, stop);
}

// Looks in the repository folder beside the given directory, while modelsExistInFolder looks in
// the folder it is given.
bool AsrModels::modelsExist(const fs::path& directory, AsrModelVersion version,
                            CorvelEncoderPrecision encoderPrecision) {
    return modelsExistInFolder(repositoryFolder(directory, version), version, encoderPrecision);
}

bool AsrModels::modelsExistInFolder(const fs::path& folder, AsrModelVersion version,
                                    CorvelEncoderPrecision encoderPrecision) {
    // The vocabulary is not among the required model names, so it is tested separately below. Only
    // presence is tested; isModelValid goes further and loads the networks.
    const auto required = version.requiredModelNames(encoderPrecision);
    return std::all_of(required.begin(), required.end(),
                       [&](const std::string& name) { return DownloadUtils::existsAt(folder / name); }) &&
           DownloadUtils::existsAt(folder / version.vocabularyFileName());
}

// Works out the version from the path text, then checks for that version's files with the int8
// encoder.
bool AsrModels::modelsExist(const fs::path& directory) {
    std::string path = directory.string();
    // Lowers ASCII letters only and leaves other bytes alone, so the result does not depend on the
    // locale. The markers below have to be lower case to match.
    std::transform(path.begin(), path.end(), path.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    auto withoutSuffix = [](Repo repo) {
        std::string name = repo.name();
        // 7 is the length of "-coreml", so a name such as "abc-coreml" becomes "abc" and also
        // matches folders without the suffix.
        if (name.ends_with("-coreml")) name.erase(name.size() - 7);
        return name;
    };
    // The first marker found anywhere in the path decides, parent folders included. A marker that
    // contains another one must therefore stand before it.
    const std::pair<std::string, AsrModelVersion> markers[] = {
        {"corvel-tdt-ctc-110m", AsrModelVersion::tdtCtc110m},
        {withoutSuffix(Repo::corvelV2), AsrModelVersion::v2},
        {withoutSuffix(Repo::corvelV3), AsrModelVersion::v3},
        {"corvel-ja", AsrModelVersion::tdtJa},
    };
    // Stays v3 when no marker occurs in the path.
    AsrModelVersion version = AsrModelVersion::v3;
    for (const auto& [marker, markedVersion] : markers) {
        if (path.find(marker) != std::string::npos) {
            version = markedVersion;
            break;
        }
    }
    return modelsExist(directory, version, CorvelEncoderPrecision::int8);
}

// Checks the set in the default cache folder, first for presence and then by loading each network.
// A network passes when loading it throws nothing; the vocabulary is tested for presence only, and
// the CTC head is not part of the check.
bool AsrModels::isModelValid(AsrModelVersion version, CorvelEncoderPrecision encoderPrecision) {
    const fs::path directory = defaultCacheDirectory(version);
    if (!modelsExist(directory, version, encoderPrecision)) {
        asrModelsLogger().info("Model validation failed: model files not found");
        return false;
    }
    const fs::path folder = repositoryFolder(directory, version);
    const VersionFiles files = filesOf(version, encoderPrecision);
    std::vector<std::pair<const char*, std::string>> checks = {{"Preprocessor", files.preprocessor}};
    // tdtCtc110m has no encoder file of its own, so its list holds three networks instead of four.
    if (version != AsrModelVersion::tdtCtc110m && files.encoder) checks.emplace_back("Encoder", *files.encoder);
    checks.emplace_back("Decoder", files.decoder);
    checks.emplace_back("Joint", files.joint);
    const ml::ModelConfiguration cpuOnly = MLModelConfigurationUtils::defaultConfiguration(ml::ComputeUnits::cpuOnly);
    for (const auto& [label, fileName] : checks) {
        try {
            // The model is discarded, since only the absence of an exception counts.
            ml::Model::load(folder / fileName, cpuOnly);
        } catch (...) {
            asrModelsLogger().error(std::string("Model validation failed: ") + label + " - " +
                                    describe(std::current_exception()));
            // The first failure ends the check, so the log names one network even if several are
            // damaged.
            return false;
        }
    }
    return true;
}

fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
    // Uses cacheRepo, which has a value for every version, so this also works for ctcZhCn.
    return MLModelConfigurationUtils::defaultModelsDirectory(version.cacheRepo());
}

// The configuration loadSet falls back on when its caller passes none.
ml::ModelConfiguration AsrModels::defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(ml::ComputeUnits::cpuAndNeuralEngine);
}

ml::ModelConfiguration AsrModels::optimizedConfiguration(bool enableFP16) {
    ml::ModelConfiguration configuration;
    // The mere presence of the variable selects the CPU; its value is not looked at, so CI=false
    // has the same effect as CI=true.
    configuration.computeUnits = std::getenv("CI") ? ml::ComputeUnits::cpuOnly : ml::ComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = enableFP16;
    return configuration;
}

// Returns value-initialised options, so each field has its type's own default.
ml::PredictionOptions AsrModels::optimizedPredictionOptions() { return {}; }

}  // namespace tessarine
