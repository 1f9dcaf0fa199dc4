// One response of the hub's tree API: the first byte picks the folder that was
// listed, the rest is the body. Parsing gives entries or a typed error; every
// entry then goes through the scope and path rules the downloader applies.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shared/Error.h"
#include "store/HuggingFaceDownloadError.h"
#include "store/RepoListing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessarine::DownloadUtils;
    if (size < 1) return 0;
    static const std::string folders[] = {"", "Decoder.mlmodelc", "Encoder.mlmodelc/weights", "variant"};
    const std::string& folder = folders[data[0] % 4];
    static const ListingScope scopes[] = {
        {"o/r", std::nullopt, {"Decoder.mlmodelc/", "Encoder.mlmodelc/"}},
        {"o/r", std::string("variant"), {"variant/Model.mlmodelc/"}},
        {"o/r", std::nullopt, {}},
    };
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        for (const ListingEntry& entry : parseListing(body, folder)) {
            for (const ListingScope& scope : scopes) {
                if (entry.directory) {
                    (void)shouldVisitDirectory(entry.path, scope);
                } else {
                    (void)shouldListFile(entry.path, scope);
                }
            }
            (void)isSafeRelativePath(entry.path);
            (void)percentEncodePath(entry.path);
        }
    } catch (const HuggingFaceDownloadError&) {
    } catch (const tessarine::SystemError&) {
    }
    return 0;
}
