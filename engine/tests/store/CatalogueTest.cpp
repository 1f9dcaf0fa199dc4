#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "StoreTestSupport.h"
#include "store/CorvelEncoderPrecision.h"
#include "store/ModelNames.h"
#include "store/HuggingFaceDownloadError.h"
#include "store/ModelRegistry.h"
#include "store/Repo.h"

namespace tessarine {
namespace {

using testing::LogCapture;
using testing::ScopedEnv;

TEST(RepoTest, EveryRecognitionRepositoryHasItsIdentifierNameAndFolder) {
    struct Row {
        Repo repo;
        const char* caseName;
        const char* raw;
        const char* name;
        const char* folder;
    };
    const Row rows[] = {
        {Repo::corvelV3, "corvelV3", "Kelvane/corvel-tdt-0.6b-v3-coreml", "corvel-tdt-0.6b-v3-coreml", "corvel-tdt-0.6b-v3"},
        {Repo::corvelV2, "corvelV2", "Kelvane/corvel-tdt-0.6b-v2-coreml", "corvel-tdt-0.6b-v2-coreml", "corvel-tdt-0.6b-v2"},
        {Repo::corvelTdtCtc110m, "corvelTdtCtc110m", "Kelvane/corvel-tdt-ctc-110m-coreml", "corvel-tdt-ctc-110m-coreml",
         "corvel-tdt-ctc-110m"},
        {Repo::corvelJa, "corvelJa", "Kelvane/corvel-0.6b-ja-coreml", "corvel-0.6b-ja-coreml", "corvel-ja"},
        {Repo::corvelCtcZhCn, "corvelCtcZhCn", "Kelvane/corvel-ctc-0.6b-zh-cn-coreml", "corvel-ctc-0.6b-zh-cn-coreml",
         "corvel-ctc-zh-cn"},
        {Repo::corvelCtc110m, "corvelCtc110m", "Kelvane/corvel-ctc-110m-coreml", "corvel-ctc-110m-coreml",
         "corvel-ctc-110m-coreml"},
    };
    ASSERT_EQ(Repo::allCases().size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.caseName);
        EXPECT_EQ(Repo::allCases()[i], row.repo);
        EXPECT_EQ(row.repo.caseName(), row.caseName);
        EXPECT_EQ(row.repo.rawValue(), row.raw);
        EXPECT_EQ(row.repo.remotePath(), row.raw);
        EXPECT_EQ(row.repo.name(), row.name);
        EXPECT_EQ(row.repo.folderName(), row.folder);
        EXPECT_EQ(row.repo.subPath(), std::nullopt);
        EXPECT_EQ(Repo::fromRawValue(row.raw), row.repo);
    }
    EXPECT_EQ(Repo::fromRawValue("kelvane/corvel-tdt-0.6b-v3-coreml"), std::nullopt);
    EXPECT_EQ(Repo::fromRawValue("corvel-tdt-0.6b-v3-coreml"), std::nullopt);
}

TEST(CorvelEncoderPrecisionTest, RawValuesAreExactAndNameTheEncoder) {
    EXPECT_EQ(CorvelEncoderPrecision::fromRawValue("int8"), CorvelEncoderPrecision::int8);
    EXPECT_EQ(CorvelEncoderPrecision::fromRawValue("int4"), CorvelEncoderPrecision::int4);
    for (const char* other : {"INT4", "Int8", "", "int16", " int8"}) {
        EXPECT_EQ(CorvelEncoderPrecision::fromRawValue(other), std::nullopt) << other;
    }
    ASSERT_EQ(CorvelEncoderPrecision::allCases().size(), 2u);
    EXPECT_EQ(CorvelEncoderPrecision(CorvelEncoderPrecision::int8).encoderFileName(), "Encoder.mlmodelc");
    EXPECT_EQ(CorvelEncoderPrecision(CorvelEncoderPrecision::int4).encoderFileName(), "EncoderInt4.mlmodelc");
    EXPECT_EQ(CorvelEncoderPrecision(CorvelEncoderPrecision::int4).rawValue(), "int4");
}

TEST(ModelNamesTest, RequiredSetsFollowRepositoryAndExactVariant) {
    using Set = std::set<std::string>;
    const Set v3int8 = {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"};
    const Set v3int4 = {"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"};
    struct Row {
        Repo repo;
        std::optional<std::string> variant;
        Set expected;
    };
    const Row rows[] = {
        {Repo::corvelV3, std::nullopt, v3int8},
        {Repo::corvelV3, "int8", v3int8},
        {Repo::corvelV3, "int4", v3int4},
        {Repo::corvelV3, "INT4", v3int8},
        {Repo::corvelV3, "something", v3int8},
        {Repo::corvelV2, "int4", {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {Repo::corvelTdtCtc110m, std::nullopt, {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {Repo::corvelJa, std::nullopt, {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"}},
        {Repo::corvelCtc110m, std::nullopt, {"CtcHead.mlmodelc"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.repo.caseName()) + " " + row.variant.value_or("<none>"));
        const Set required = ModelNames::getRequiredModelNames(row.repo, row.variant);
        EXPECT_EQ(required, row.expected);
        EXPECT_FALSE(required.contains(ModelNames::ASR::vocabulary(row.repo)));
    }
    EXPECT_EQ(ModelNames::ASR::vocabulary(Repo::corvelJa), "corvel_vocab.json");
    EXPECT_EQ(ModelNames::TDTJa::vocabularyFile, "vocab.json");
}

class ModelRegistryTest : public ::testing::Test {
protected:
    void TearDown() override { ModelRegistry::setBaseURL(std::nullopt); }
    ScopedEnv registry_{"REGISTRY_URL", std::nullopt};
    ScopedEnv modelRegistry_{"MODEL_REGISTRY_URL", std::nullopt};
};

TEST_F(ModelRegistryTest, BaseURLPrefersSetterThenRegistryThenModelRegistryThenHub) {
    struct Row {
        std::optional<std::string> setter, registry, modelRegistry;
        std::string expected;
    };
    const Row rows[] = {
        {std::nullopt, std::nullopt, std::nullopt, "https://huggingface.co"},
        {std::nullopt, std::nullopt, "http://b.example", "http://b.example"},
        {std::nullopt, "http://a.example", "http://b.example", "http://a.example"},
        {"http://set.example", "http://a.example", "http://b.example", "http://set.example"},
        // Environment values are used untrimmed, even when empty.
        {std::nullopt, " http://a.example/ ", std::nullopt, " http://a.example/ "},
        {std::nullopt, "", "http://b.example", ""},
    };
    for (const Row& row : rows) {
        ScopedEnv registry("REGISTRY_URL", row.registry);
        ScopedEnv modelRegistry("MODEL_REGISTRY_URL", row.modelRegistry);
        ModelRegistry::setBaseURL(row.setter);
        EXPECT_EQ(ModelRegistry::baseURL(), row.expected);
    }
}

TEST_F(ModelRegistryTest, AddressesConcatenateWithoutChangingSlashes) {
    const std::string repo = Repo(Repo::corvelV3).remotePath();
    EXPECT_EQ(ModelRegistry::apiModels(repo, "tree/main"),
              "https://huggingface.co/api/models/Kelvane/corvel-tdt-0.6b-v3-coreml/tree/main");
    EXPECT_EQ(ModelRegistry::resolveModel(repo, "Decoder.mlmodelc/coremldata.bin"),
              "https://huggingface.co/Kelvane/corvel-tdt-0.6b-v3-coreml/resolve/main/Decoder.mlmodelc/coremldata.bin");
    EXPECT_EQ(ModelRegistry::apiDatasets("o/d", "tree/main"), "https://huggingface.co/api/datasets/o/d/tree/main");
    EXPECT_EQ(ModelRegistry::resolveDataset("o/d", "a/b.bin"), "https://huggingface.co/datasets/o/d/resolve/main/a/b.bin");
    EXPECT_EQ(ModelRegistry::resolveDatasetBase("o/d"), "https://huggingface.co/datasets/o/d/resolve/main");

    ScopedEnv registry("REGISTRY_URL", "http://mirror.example:8080/");
    EXPECT_EQ(ModelRegistry::apiModels(repo, "tree/main"),
              "http://mirror.example:8080//api/models/Kelvane/corvel-tdt-0.6b-v3-coreml/tree/main");
}

TEST_F(ModelRegistryTest, UnparsableAddressThrowsInvalidURLWithTheComposedText) {
    ScopedEnv registry("REGISTRY_URL", "http://bad host");
    try {
        ModelRegistry::apiModels("o/r", "tree/main");
        FAIL() << "expected invalidURL";
    } catch (const ModelRegistry::Error& e) {
        EXPECT_EQ(e.kind(), ModelRegistry::Error::Kind::invalidURL);
        EXPECT_EQ(e.text(), "http://bad host/api/models/o/r/tree/main");
        EXPECT_EQ(e.description(), "Invalid URL construction: http://bad host/api/models/o/r/tree/main");
    }
    EXPECT_THROW(ModelRegistry::resolveModel("o/r", "f"), ModelRegistry::Error);
    // The base of datasets is text only.
    EXPECT_EQ(ModelRegistry::resolveDatasetBase("o/d"), "http://bad host/datasets/o/d/resolve/main");
}

TEST(ProxySettingsTest, ProxyVariablesNeedHostAndPortAndAreLogged) {
    using ModelRegistry::ProxyEntry;
    using ModelRegistry::ProxySettings;
    struct Row {
        std::optional<std::string> https, http;
        std::optional<ProxySettings> expected;
        std::vector<std::string> logLines;
    };
    const Row rows[] = {
        {std::nullopt, std::nullopt, std::nullopt, {}},
        {std::nullopt, "http://proxy.example:3128",
         ProxySettings{std::nullopt, ProxyEntry{true, "proxy.example", 3128}},
         {"Configured HTTP proxy: proxy.example:3128"}},
        {"https://secure.example:8443", "http://proxy.example:3128",
         ProxySettings{ProxyEntry{true, "secure.example", 8443}, ProxyEntry{true, "proxy.example", 3128}},
         {"Configured HTTPS proxy: secure.example:8443", "Configured HTTP proxy: proxy.example:3128"}},
        {"http://secure.example", std::nullopt, std::nullopt, {"Invalid HTTPS proxy URL: http://secure.example"}},
        {"http://:8080", "http://proxy.example:3128",
         ProxySettings{std::nullopt, ProxyEntry{true, "proxy.example", 3128}},
         {"Invalid HTTPS proxy URL: http://:8080", "Configured HTTP proxy: proxy.example:3128"}},
        {std::nullopt, "not a url", std::nullopt, {"Invalid HTTP proxy URL: not a url"}},
        // The usual Linux spelling without a scheme.
        {std::nullopt, "proxy.example:3128", ProxySettings{std::nullopt, ProxyEntry{true, "proxy.example", 3128}},
         {"Configured HTTP proxy: proxy.example:3128"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.https.value_or("-") + " / " + row.http.value_or("-"));
        ScopedEnv https("https_proxy", row.https);
        ScopedEnv http("http_proxy", row.http);
        LogCapture log;
        EXPECT_EQ(ModelRegistry::configureProxySettings(), row.expected);
        EXPECT_EQ(log.messages(), row.logLines);
    }
}

TEST(ProxySettingsTest, UpperCaseAndAllProxyVariablesAndCredentialsAreRead) {
    using ModelRegistry::ProxyEntry;
    using ModelRegistry::ProxySettings;
    struct Row {
        const char* name;
        std::map<std::string, std::string> variables;
        std::optional<ProxySettings> expected;
        std::vector<std::string> logLines;
    };
    const ProxyEntry plain{true, "p.example", 3128};
    const ProxyEntry withCredentials{true, "p.example", 3128, "http", "alice", "s:cret"};
    const Row rows[] = {
        {"HTTPS_PROXY", {{"HTTPS_PROXY", "p.example:3128"}}, ProxySettings{plain, std::nullopt},
         {"Configured HTTPS proxy: p.example:3128"}},
        {"https_proxy before HTTPS_PROXY", {{"https_proxy", "p.example:3128"}, {"HTTPS_PROXY", "q.example:1"}},
         ProxySettings{plain, std::nullopt}, {"Configured HTTPS proxy: p.example:3128"}},
        {"ALL_PROXY serves both", {{"ALL_PROXY", "p.example:3128"}}, ProxySettings{plain, plain},
         {"Configured HTTPS proxy: p.example:3128", "Configured HTTP proxy: p.example:3128"}},
        {"all_proxy before ALL_PROXY", {{"all_proxy", "p.example:3128"}, {"ALL_PROXY", "q.example:1"}},
         ProxySettings{plain, plain}, {"Configured HTTPS proxy: p.example:3128", "Configured HTTP proxy: p.example:3128"}},
        {"HTTP_PROXY is not read", {{"HTTP_PROXY", "p.example:3128"}}, std::nullopt, {}},
        {"credentials are kept, decoded and not logged", {{"http_proxy", "http://alice:s%3Acret@p.example:3128"}},
         ProxySettings{std::nullopt, withCredentials}, {"Configured HTTP proxy: p.example:3128"}},
        {"socks", {{"https_proxy", "socks5h://p.example:3128"}},
         ProxySettings{ProxyEntry{true, "p.example", 3128, "socks5h"}, std::nullopt},
         {"Configured HTTPS proxy: p.example:3128"}},
        {"an invalid address hides its credentials", {{"https_proxy", "http://alice:secret@p.example"}}, std::nullopt,
         {"Invalid HTTPS proxy URL: http://***@p.example"}},
        {"an unknown scheme", {{"https_proxy", "ftp://p.example:21"}}, std::nullopt,
         {"Invalid HTTPS proxy URL: ftp://p.example:21"}},
    };
    const char* const names[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::unique_ptr<ScopedEnv>> variables;
        for (const char* name : names) {
            const auto found = row.variables.find(name);
            variables.push_back(std::make_unique<ScopedEnv>(
                name, found == row.variables.end() ? std::nullopt : std::optional<std::string>(found->second)));
        }
        LogCapture log;
        EXPECT_EQ(ModelRegistry::configureProxySettings(), row.expected);
        EXPECT_EQ(log.messages(), row.logLines);
    }
}

TEST(HubNameTest, ErrorsNameTheHubOrTheConfiguredMirror) {
    using DownloadUtils::HuggingFaceDownloadError;
    struct Row {
        std::optional<std::string> base;
        std::string name, htmlName;
    };
    const Row rows[] = {
        {std::nullopt, "Hugging Face", "HuggingFace"},
        {std::string(ModelRegistry::defaultBaseURL), "Hugging Face", "HuggingFace"},
        {"http://mirror.lan:8080", "http://mirror.lan:8080", "http://mirror.lan:8080"},
        {"http://bob:pw@mirror.lan", "http://***@mirror.lan", "http://***@mirror.lan"},
    };
    ScopedEnv registry("REGISTRY_URL", std::nullopt);
    ScopedEnv modelRegistry("MODEL_REGISTRY_URL", std::nullopt);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ModelRegistry::setBaseURL(row.base);
        EXPECT_EQ(HuggingFaceDownloadError::invalidResponse().description(),
                  "Received an invalid response from " + row.name + ".");
        EXPECT_EQ(HuggingFaceDownloadError::rateLimited(429, "m").description(), row.name + " rate limit encountered: m");
        EXPECT_EQ(HuggingFaceDownloadError::htmlErrorResponse("p", "<h>").description(),
                  row.htmlName + " returned HTML instead of JSON for p (rate limit or server issue): <h>");
    }
    ModelRegistry::setBaseURL(std::nullopt);
}

}  // namespace
}  // namespace tessarine
