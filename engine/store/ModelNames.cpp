#include "store/ModelNames.h"

namespace tessarine::ModelNames {

namespace ASR {

std::set<std::string> requiredModels() {
    return {std::string(preprocessorFile), std::string(encoderFile), std::string(decoderFile), std::string(jointFile)};
}

std::set<std::string> requiredModelsFused() {
    return {std::string(preprocessorFile), std::string(decoderFile), std::string(jointFile)};
}

std::set<std::string> requiredModelsV3(CorvelEncoderPrecision precision) {
    return {std::string(preprocessorFile), precision.encoderFileName(), std::string(decoderFile),
            std::string(jointV3File)};
}

std::string vocabulary(Repo /*repo*/) { return std::string(vocabularyFile); }

}  // namespace ASR

namespace TDTJa {

std::set<std::string> requiredModels() {
    return {std::string(preprocessorFile), std::string(encoderFile), std::string(decoderFile), std::string(jointFile)};
}

}  // namespace TDTJa

std::set<std::string> getRequiredModelNames(Repo repo, const std::optional<std::string>& variant) {
    switch (repo.value()) {
        case Repo::corvelV3:
            return ASR::requiredModelsV3(variant == "int4" ? CorvelEncoderPrecision::int4
                                                           : CorvelEncoderPrecision::int8);
        case Repo::corvelV2: return ASR::requiredModels();
        case Repo::corvelTdtCtc110m: return ASR::requiredModelsFused();
        case Repo::corvelJa: return TDTJa::requiredModels();
        case Repo::corvelCtcZhCn: return {};
        case Repo::corvelCtc110m: return {std::string(ASR::ctcHeadFile)};
    }
    return {};
}

}  // namespace tessarine::ModelNames
