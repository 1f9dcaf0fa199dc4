/*
 * Pins down how a remote repository listing becomes a set of files to fetch: which folders are
 * walked and which files are kept for a scope, how a response body is parsed or refused, which
 * relative paths are accepted and how they are escaped for a URL. Most tests are tables whose rows
 * pair an input with its expected result, and the loop prints the failing row's path or name. The
 * last test is different: it works on a temporary folder and reads the captured log to see that a
 * blocking file was reported.
 */
#include "store/RepoListing.h"

#include <gtest/gtest.h>

#include <fstream>

#include "store/HuggingFaceDownloadError.h"
#include "store/FileSystemUtils.h"
#include "StoreTestSupport.h"

namespace tessarine::DownloadUtils {
namespace {

namespace fs = std::filesystem;

TEST(RepoListingTest, TdtRepositoryKeepsRequiredFoldersAndTopLevelTextFiles) {
    const ListingScope scope{"o/r", std::nullopt, {"Decoder.mlmodelc/", "Encoder.mlmodelc/"}};
    struct Row {
        const char* path;
        bool visit, list;
    };
    // Both functions see only a string, so each path goes through both, whether it names a folder
    // or a file. The bare folder "Decoder.mlmodelc" is therefore visited but not listed, while
    // paths below it pass both checks.
    const Row rows[] = {
        {"Decoder.mlmodelc", true, false},
        {"Decoder.mlmodelc/weights", true, true},
        {"EncoderInt4.mlmodelc", false, false},  // not a required folder, though it shares a prefix
        {"Encoder.mlmodelc/coremldata.bin", true, true},
        {"EncoderInt4.mlmodelc/coremldata.bin", false, false},
        {"corvel_vocab.json", false, true},
        {"README.txt", false, true},
        {"config.yaml", false, false},
        {"Other.mlmodelc/model.json", false, true},  // JSON anywhere is kept once its folder is visited
    };
    for (const Row& row : rows) {
        EXPECT_EQ(shouldVisitDirectory(row.path, scope), row.visit) << row.path;
        EXPECT_EQ(shouldListFile(row.path, scope), row.list) << row.path;
    }
    // An empty list of required folders switches the filter off: a .bin file passes here, although
    // config.yaml was refused above.
    const ListingScope everything{"o/r", std::nullopt, {}};
    EXPECT_TRUE(shouldVisitDirectory("any/folder", everything));
    EXPECT_TRUE(shouldListFile("any/file.bin", everything));
}

TEST(RepoListingTest, SubPathScopeStaysInsideItsFolder) {
    const ListingScope scope{"o/r", "variant", {"variant/Model.mlmodelc/"}};
    struct Row {
        const char* path;
        bool visit, list;
    };
    // With a sub-path, every folder below it is visited, even Other.mlmodelc, which is not
    // required. Files directly in it are chosen by type: weights.bin is kept outside the required
    // folder, but notes.txt is not, unlike the text files of the unscoped case. The variantX row
    // fails if the sub-path is compared as a plain string prefix without its slash.
    const Row rows[] = {
        {"variant", true, false},
        {"variant/Model.mlmodelc", true, false},
        {"variant/Other.mlmodelc", true, false},
        {"other", false, false},
        {"variant/Model.mlmodelc/coremldata.bin", true, true},
        {"variant/config.json", true, true},
        {"variant/tokenizer.model", true, true},
        {"variant/weights.bin", true, true},
        {"variant/notes.txt", true, false},
        {"config.json", false, false},
        {"variantX/config.json", false, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(shouldVisitDirectory(row.path, scope), row.visit) << row.path;
        EXPECT_EQ(shouldListFile(row.path, scope), row.list) << row.path;
    }
}

TEST(RepoListingTest, ResponsesYieldTheFolderEntriesInOrder) {
    using Entries = std::vector<ListingEntry>;
    struct Row {
        const char* name;
        std::string folder;
        std::string body;
        std::optional<Entries> expected;  // none: invalidResponse
    };
    // A missing size, or one given as the string "5", becomes -1 and the entry stays. An entry
    // without a usable type or path is dropped on its own, but one that lies outside the folder
    // asked for fails the whole listing.
    const Row rows[] = {
        {"files and folders", "",
         R"([{"type":"directory","path":"A.mlmodelc"},{"type":"file","path":"v.json","size":5},)"
         R"({"type":"file","path":"n.txt"},{"type":"file","path":"s.txt","size":"5"}])",
         Entries{{"A.mlmodelc", true, -1}, {"v.json", false, 5}, {"n.txt", false, -1}, {"s.txt", false, -1}}},
        {"unusable entries are skipped", "",
         R"([{}, {"path":"x"}, {"type":"file"}, {"type":"link","path":"l"}, {"type":1,"path":"t"}])", Entries{}},
        {"entries of the folder listed", "A.mlmodelc", R"([{"type":"file","path":"A.mlmodelc/w.bin","size":1}])",
         Entries{{"A.mlmodelc/w.bin", false, 1}}},
        {"the folder itself: a listing could loop", "A.mlmodelc", R"([{"type":"directory","path":"A.mlmodelc"}])",
         std::nullopt},
        {"a sibling of the folder", "A.mlmodelc", R"([{"type":"file","path":"A.mlmodelcX/w.bin"}])", std::nullopt},
        {"not an array", "", R"({"type":"file"})", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            const Entries entries = parseListing(row.body, row.folder);
            // Has to come before the dereference below: a row that should have thrown has no
            // expected entries, and ASSERT_TRUE leaves the test here.
            ASSERT_TRUE(row.expected);
            EXPECT_EQ(entries, *row.expected);
        } catch (const HuggingFaceDownloadError& e) {
            EXPECT_FALSE(row.expected);
            EXPECT_EQ(e.kind(), HuggingFaceDownloadError::Kind::invalidResponse);
        }
    }
}

// Found by fuzzing: a number beyond double's range ended the process instead
// of failing the listing like any other malformed body.
TEST(RepoListingTest, NumbersBeyondDoubleAreMalformedJson) {
    // 6e366 is far above the largest double, about 1.8e308. The error is a SystemError, not the
    // HuggingFaceDownloadError that well-formed JSON of the wrong shape gives.
    EXPECT_THROW(parseListing(R"([{"type":"file","path":"a","size":6e366}])", ""), SystemError);
}

TEST(RepoListingTest, HtmlBodiesAreRejectedWithAHundredCharacterSnippet) {
    // 21 characters of markup and 200 of filler make 221, so the snippet must stop after the 79th
    // 'x'.
    const std::string longPage = "<!DOCTYPE html><html>" + std::string(200, 'x');
    struct Row {
        std::string body;
        bool html;
    };
    // Leading blanks and letter case do not hide a page, and a doctype inside a JSON string counts
    // as well. The last row starts with "<" but is not valid UTF-8, and it passes; the umlaut body
    // further down starts with "<", is valid and is refused.
    const Row rows[] = {
        {"[]", false},
        {"  \n<html><body>Too many requests</body></html>", true},
        {"{\"error\": \"<!doctype HTML> inside\"}", true},
        {longPage, true},
        {"[{\"path\": \"a<b\"}]", false},
        {std::string("<\xff\xfe not utf-8"), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body.substr(0, 40));
        try {
            validateJSONResponse(row.body, "folder");
            EXPECT_FALSE(row.html);
        } catch (const HuggingFaceDownloadError& e) {
            EXPECT_TRUE(row.html);
            EXPECT_EQ(e.kind(), HuggingFaceDownloadError::Kind::htmlErrorResponse);
            EXPECT_LE(e.snippet().size(), 100u);
            EXPECT_EQ(e.description(),
                      "HuggingFace returned HTML instead of JSON for folder (rate limit or server issue): " + e.snippet());
        }
    }
    try {
        validateJSONResponse(longPage, "");
    } catch (const HuggingFaceDownloadError& e) {
        EXPECT_EQ(e.snippet(), longPage.substr(0, 100));
    }
    // Characters, not bytes: a multi-byte character is never cut.
    std::string umlauts = "<";
    for (int i = 0; i < 150; ++i) umlauts += "\xc3\xbc";
    try {
        validateJSONResponse(umlauts, "");
        FAIL();
    } catch (const HuggingFaceDownloadError& e) {
        // One byte for "<" and two for each of 99 umlauts: 100 characters in 199 bytes.
        EXPECT_EQ(e.snippet(), umlauts.substr(0, 1 + 99 * 2));
    }
}

TEST(RepoListingTest, OnlyPlainRelativePathsAreSafe) {
    // Dots are refused only when they make up a whole component, so "..a" and ".hidden" pass while
    // "." and ".." do not.
    for (const char* path : {"a", "a/b.json", "Decoder.mlmodelc/coremldata.bin", "..a/b..", ".hidden"}) {
        EXPECT_TRUE(isSafeRelativePath(path)) << path;
    }
    for (const char* path : {"", "/etc/passwd", "../x.json", "a/../../x", "a/./b", "a//b", "a/", "."}) {
        EXPECT_FALSE(isSafeRelativePath(path)) << path;
    }
    // The explicit length keeps the zero byte in the view. Built from the literal alone, it would
    // end at "a", which is an accepted path.
    EXPECT_FALSE(isSafeRelativePath(std::string_view("a\0b", 3)));
}

TEST(RepoListingTest, PercentEncodingKeepsPathCharacters) {
    EXPECT_EQ(percentEncodePath("Decoder.mlmodelc/coremldata.bin"), "Decoder.mlmodelc/coremldata.bin");
    // The percent sign is escaped too, so a path that is already encoded would be encoded twice.
    // An unescaped "?" or "#" would end the path part of the URL.
    EXPECT_EQ(percentEncodePath("a b/c%d?e#f"), "a%20b/c%25d%3Fe%23f");
    EXPECT_EQ(percentEncodePath("~!$&'()*+,;=:@-_."), "~!$&'()*+,;=:@-_.");
    EXPECT_EQ(percentEncodePath("\xc3\xbc"), "%C3%BC");
}

TEST(RobustDirectoryTest, FilesBlockingTheWayAreReplacedByFolders) {
    testing::TempDir dir;
    testing::LogCapture log;
    const fs::path blocker = dir.path() / "a";
    // The temporary stream is closed at the end of this statement, so the file is on disk before
    // the folders are created.
    std::ofstream(blocker) << "not a folder";
    createDirectoryRobustly(dir.path() / "a" / "b" / "c");
    EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b" / "c"));
    EXPECT_EQ(log.count("Removing file blocking directory creation: " + blocker.string()), 1u);

    // Existing folders are kept with their contents.
    std::ofstream(dir.path() / "a" / "keep") << "x";
    createDirectoryRobustly(dir.path() / "a" / "b" / "d");
    EXPECT_TRUE(fs::exists(dir.path() / "a" / "keep"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b" / "d"));
}

}  // namespace
}  // namespace tessarine::DownloadUtils
