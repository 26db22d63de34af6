// Pages name the built-in files by addresses that carry the file's digest,
// and map the modules' own imports to the same addresses.
#include <gtest/gtest.h>

#include "app/asset_versions.h"

namespace quorva {
namespace {

std::string versioned(const std::string& name) { return "/" + name + "?v=" + std::string(assetDigest(name)); }

TEST(AssetVersions, PageNamesBuiltInFilesByTheirDigest) {
    ASSERT_FALSE(assetDigest("app.js").empty());
    ASSERT_NE(assetDigest("app.js"), assetDigest("js/api.js"));
    std::string page = versionedPage(
        "<head><link rel=\"stylesheet\" href=\"/style.css\">\n"
        "<link rel=\"preload\" href=\"/api/status\" as=\"fetch\">\n"
        "<link rel=\"modulepreload\" href=\"/js/api.js\"></head>\n"
        "<a href=\"/missing.js\">x</a><script type=\"module\" src=\"/app.js?v=20260614_1000\"></script>");
    EXPECT_NE(page.find("href=\"" + versioned("style.css") + "\""), std::string::npos) << page;
    EXPECT_NE(page.find("src=\"" + versioned("app.js") + "\""), std::string::npos) << page;
    EXPECT_NE(page.find("href=\"" + versioned("js/api.js") + "\""), std::string::npos) << page;
    // Addresses that are no built-in file stay as they are.
    EXPECT_NE(page.find("href=\"/api/status\""), std::string::npos) << page;
    EXPECT_NE(page.find("href=\"/missing.js\""), std::string::npos) << page;
    // The import map comes before the first module link and maps every module.
    std::size_t map = page.find("<script type=\"importmap\">");
    ASSERT_NE(map, std::string::npos) << page;
    EXPECT_LT(map, page.find("<link rel=\"modulepreload\""));
    EXPECT_NE(page.find("\"/js/history.js\":\"" + versioned("js/history.js") + "\"", map), std::string::npos) << page;
    // The entry module at the root is mapped as well as those under /js/.
    EXPECT_NE(page.find("\"/app.js\":\"" + versioned("app.js") + "\"", map), std::string::npos) << page;
    EXPECT_EQ(page.find(".css\":", map), std::string::npos) << "only modules belong in the import map";
}

TEST(AssetVersions, PageWithoutModulesGetsNoImportMap) {
    EXPECT_EQ(versionedPage("<p>\"/\" and \"unclosed</p>"), "<p>\"/\" and \"unclosed</p>");
}

}  // namespace
}  // namespace quorva
