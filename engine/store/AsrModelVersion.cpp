/*
 * Maps each model version to the constants, repository and file names that belong to it.
 * Everything is derived from the one stored enumerator, so a new version has to be added to the
 * case list and to each switch, and the one-line comparisons have to be checked for it too.
 */
#include "store/AsrModelVersion.h"

#include <array>

#include "store/ModelNames.h"

namespace tessarine {

namespace {
constexpr std::array<AsrModelVersion, 5> kAllCases = {AsrModelVersion::v2, AsrModelVersion::v3,
                                                      AsrModelVersion::tdtCtc110m, AsrModelVersion::ctcZhCn,
                                                      AsrModelVersion::tdtJa};
}

// The span refers to constant static storage, so it stays valid as long as the program runs.
std::span<const AsrModelVersion> AsrModelVersion::allCases() noexcept { return kAllCases; }

std::string_view AsrModelVersion::caseName() const noexcept {
    switch (value_) {
        case v2: return "v2";
        case v3: return "v3";
        case tdtCtc110m: return "tdtCtc110m";
        case ctcZhCn: return "ctcZhCn";
        case tdtJa: return "tdtJa";
    }
    // The switch names every enumerator, so this is reached only by a Case value outside the
    // enumeration. The same holds for the returns after the other switches.
    return "";
}

int AsrModelVersion::blankId() const noexcept {
    switch (value_) {
        case v2: return 1024;
        case v3: return 8192;
        case tdtCtc110m: return 1024;
        case ctcZhCn: return 7000;
        case tdtJa: return 3072;
    }
    return 0;
}

int AsrModelVersion::decoderLayers() const noexcept { return value_ == tdtCtc110m ? 1 : 2; }

int AsrModelVersion::encoderHiddenSize() const noexcept { return value_ == tdtCtc110m ? 512 : 1024; }

bool AsrModelVersion::hasFusedEncoder() const noexcept { return value_ == tdtCtc110m; }

bool AsrModelVersion::isCtcOnly() const noexcept { return value_ == ctcZhCn; }

// Has a value for every version, including ctcZhCn, which downloadRepo leaves out.
Repo AsrModelVersion::cacheRepo() const noexcept {
    switch (value_) {
        case v2: return Repo::corvelV2;
        case v3: return Repo::corvelV3;
        case tdtCtc110m: return Repo::corvelTdtCtc110m;
        case ctcZhCn: return Repo::corvelCtcZhCn;
        case tdtJa: return Repo::corvelJa;
    }
    return Repo::corvelV3;
}

std::optional<Repo> AsrModelVersion::downloadRepo() const noexcept {
    // The empty result is what AsrModels tests to refuse downloading or loading this version.
    if (value_ == ctcZhCn) return std::nullopt;
    return cacheRepo();
}

// The precision affects v3 alone; the other versions ignore it.
std::set<std::string> AsrModelVersion::requiredModelNames(CorvelEncoderPrecision precision) const {
    switch (value_) {
        case v2: return ModelNames::ASR::requiredModels();
        case v3: return ModelNames::ASR::requiredModelsV3(precision);
        case tdtCtc110m: return ModelNames::ASR::requiredModelsFused();
        case ctcZhCn: return ModelNames::getRequiredModelNames(Repo::corvelCtcZhCn);
        case tdtJa: return ModelNames::TDTJa::requiredModels();
    }
    return {};
}

std::string AsrModelVersion::vocabularyFileName() const {
    return std::string(value_ == tdtJa ? ModelNames::TDTJa::vocabularyFile : ModelNames::ASR::vocabularyFile);
}

}  // namespace tessarine
