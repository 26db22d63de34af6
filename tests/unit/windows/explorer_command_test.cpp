// "Show in folder" on Windows: the Explorer command line, built without
// starting Explorer.
#include <gtest/gtest.h>

#include "platform/platform.h"

namespace quorva {
namespace {

TEST(ExplorerCommandLine, SelectsTheQuotedAbsolutePath) {
    struct Case {
        std::wstring file, expected;
    } cases[] = {
        {L"C:\\Users\\me\\Downloads\\Folvet\\report.pdf",
         L"explorer.exe /select,\"C:\\Users\\me\\Downloads\\Folvet\\report.pdf\""},
        // Commas and spaces stay inside the quotes.
        {L"C:\\Users\\me\\Downloads\\Folvet\\a,b c.txt",
         L"explorer.exe /select,\"C:\\Users\\me\\Downloads\\Folvet\\a,b c.txt\""},
        {L"C:/Users/me/Übung 1.pdf", L"explorer.exe /select,\"C:\\Users\\me\\Übung 1.pdf\""},
        {L"C:\\Users\\me\\..\\you\\.\\x.txt", L"explorer.exe /select,\"C:\\Users\\you\\x.txt\""},
        {L"\\\\server\\share\\x.txt", L"explorer.exe /select,\"\\\\server\\share\\x.txt\""},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::explorerCommandLine(c.file), c.expected);
}

TEST(ExplorerCommandLine, MakesARelativePathAbsolute) {
    auto expected = L"explorer.exe /select,\"" + (std::filesystem::current_path() / L"x.txt").wstring() + L"\"";
    EXPECT_EQ(platform::explorerCommandLine(L"x.txt"), expected);
}

}  // namespace
}  // namespace quorva
