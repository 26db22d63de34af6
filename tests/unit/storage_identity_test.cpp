#include <gtest/gtest.h>

#include "core/activity_log.h"
#include "core/broker.h"
#include "core/damaged_files.h"
#include "core/identity.h"
#include "core/storage_folder.h"
#include "support/test_support.h"

namespace quorva {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(StorageFolder, FallsBackStepByStep) {
    enum class Setup { normal, noHome, downloadsIsAFile, folderRefusesFiles };
    struct Case {
        Setup setup;
        std::string expected;  // relative to the temporary root
    } cases[] = {
        {Setup::normal, "home/Downloads/Folvet"},
        {Setup::noHome, "cwd/downloads"},
        {Setup::downloadsIsAFile, "cwd/downloads"},
        {Setup::folderRefusesFiles, "tmp/Folvet"},
    };
    for (const auto& c : cases) {
        TempDir root;
        StorageFolderInputs in{root.path() / "home", root.path() / "tmp", root.path() / "cwd"};
        fs::create_directories(root.path() / "home");
        if (c.setup == Setup::noHome) in.home.reset();
        if (c.setup == Setup::downloadsIsAFile) test::writeFile(root.path() / "home" / "Downloads", "x");
        if (c.setup == Setup::folderRefusesFiles)  // the probe name is taken by a folder: the write fails
            fs::create_directories(root.path() / "home" / "Downloads" / "Folvet" / ".write_test");
        auto chosen = chooseStorageFolder(in);
        EXPECT_EQ(chosen, root.path() / c.expected) << static_cast<int>(c.setup);
        EXPECT_TRUE(fs::is_directory(chosen));
        EXPECT_FALSE(fs::is_regular_file(chosen / ".write_test"));
    }
}

TEST(Identity, NewIdentifierIsAVersion4Uuid) {
    auto first = generateUUID();
    ASSERT_EQ(first.size(), 36u);
    for (std::size_t i = 0; i < first.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) EXPECT_EQ(first[i], '-') << first;
        else EXPECT_NE(std::string_view("0123456789abcdef").find(first[i]), std::string_view::npos) << first;
    }
    EXPECT_EQ(first[14], '4');
    EXPECT_NE(std::string_view("89ab").find(first[19]), std::string_view::npos) << first;
    EXPECT_NE(first, generateUUID());
}

TEST(Identity, DeviceFileIsTrimmedOrRegenerated) {
    TempDir dir;
    auto file = dir.path() / ".device_uuid";
    ActivityLog log{nullptr};
    Broker broker{Broker::Start::later};
    DamagedFiles damaged{log, broker};
    auto load = [&] { return loadOrCreateDeviceUUID(dir.path(), damaged, log); };

    test::writeFile(file, " abc \n");
    EXPECT_EQ(load(), "abc");
    EXPECT_EQ(test::readFile(file), " abc \n");  // left as it was

    fs::remove(file);
    auto fresh = load();
    EXPECT_EQ(fresh.size(), 36u);
    EXPECT_EQ(test::readFile(file), fresh);
    EXPECT_EQ(load(), fresh);
    EXPECT_TRUE(damaged.unread().empty());  // a first start is no damage
}

TEST(Identity, LocalAddressIsFirstNonLoopbackIPv4) {
    using platform::InterfaceAddress;
    auto v4 = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, bool loop = false, bool mask = true) {
        return InterfaceAddress{{a, b, c, d}, mask, loop};
    };
    InterfaceAddress v6{std::vector<std::uint8_t>(16, 0x20), true, false};
    InterfaceAddress mapped{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3}, true, false};
    struct Case {
        std::optional<std::vector<InterfaceAddress>> list;
        std::string expected;
    } cases[] = {
        {std::nullopt, "127.0.0.1"},
        {std::vector<InterfaceAddress>{}, "127.0.0.1"},
        {std::vector{v4(127, 0, 0, 1, true), v6}, "127.0.0.1"},
        {std::vector{v4(127, 0, 0, 1, true), v4(192, 168, 1, 20, false, false), v4(10, 0, 0, 5)}, "10.0.0.5"},
        {std::vector{v6, mapped, v4(10, 0, 0, 5)}, "10.1.2.3"},
    };
    for (const auto& c : cases) EXPECT_EQ(chooseLocalIP(c.list), c.expected);
    EXPECT_FALSE(findLocalIP().empty());
}

}  // namespace
}  // namespace quorva
