#include "store/Repo.h"

#include <array>

namespace tessarine {

namespace {

constexpr std::string_view kOrganisation = "Kelvane";

constexpr std::array<Repo, 6> kAllCases = {Repo::corvelV3,      Repo::corvelV2,      Repo::corvelTdtCtc110m,
                                           Repo::corvelJa,      Repo::corvelCtcZhCn, Repo::corvelCtc110m};

void removeAll(std::string& text, std::string_view what) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

}  // namespace

std::optional<Repo> Repo::fromRawValue(std::string_view rawValue) noexcept {
    for (Repo repo : kAllCases) {
        if (repo.rawValue() == rawValue) return repo;
    }
    return std::nullopt;
}

std::span<const Repo> Repo::allCases() noexcept { return kAllCases; }

std::string Repo::rawValue() const { return std::string(kOrganisation) + "/" + name(); }

std::string_view Repo::caseName() const noexcept {
    switch (value_) {
        case corvelV3: return "corvelV3";
        case corvelV2: return "corvelV2";
        case corvelTdtCtc110m: return "corvelTdtCtc110m";
        case corvelJa: return "corvelJa";
        case corvelCtcZhCn: return "corvelCtcZhCn";
        case corvelCtc110m: return "corvelCtc110m";
    }
    return "";
}

std::string Repo::name() const {
    switch (value_) {
        case corvelV3: return "corvel-tdt-0.6b-v3-coreml";
        case corvelV2: return "corvel-tdt-0.6b-v2-coreml";
        case corvelTdtCtc110m: return "corvel-tdt-ctc-110m-coreml";
        case corvelJa: return "corvel-0.6b-ja-coreml";
        case corvelCtcZhCn: return "corvel-ctc-0.6b-zh-cn-coreml";
        case corvelCtc110m: return "corvel-ctc-110m-coreml";
    }
    return "";
}

std::string Repo::remotePath() const { return rawValue(); }

std::string Repo::folderName() const {
    switch (value_) {
        case corvelV3:
        case corvelV2: {
            std::string folder = name();
            removeAll(folder, "-coreml");
            return folder;
        }
        case corvelTdtCtc110m: return "corvel-tdt-ctc-110m";
        case corvelJa: return "corvel-ja";
        case corvelCtcZhCn: return "corvel-ctc-zh-cn";
        case corvelCtc110m: return "corvel-ctc-110m-coreml";
    }
    return "";
}

std::optional<std::string> Repo::subPath() const { return std::nullopt; }

}  // namespace tessarine
