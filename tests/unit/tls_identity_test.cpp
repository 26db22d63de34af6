// This device's key: made once, kept for the user alone, never replaced
// when it cannot be read.
#include <gtest/gtest.h>

#include <functional>

#include "platform/tls.h"
#include "support/test_support.h"

namespace quorva {
namespace {

TEST(TlsIdentity, IsMadeOnceKeptPrivateAndLoadedAgain) {
    test::TempDir dir;
    auto first = platform::TlsIdentity::loadOrCreate(dir.path(), "uuid-eins");
    ASSERT_TRUE(first.ok()) << first.message();
    for (auto* name : {platform::tlsKeyFileName, platform::tlsCertFileName})
        EXPECT_TRUE(test::onlyOwnerMayAccess(dir.path() / name)) << name;
    auto key = test::readFile(dir.path() / platform::tlsKeyFileName);
    auto again = platform::TlsIdentity::loadOrCreate(dir.path(), "uuid-eins");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value()->publicKey(), first.value()->publicKey());
    // A new device id gets a new certificate for the same key.
    auto renamed = platform::TlsIdentity::loadOrCreate(dir.path(), "uuid-zwei");
    ASSERT_TRUE(renamed.ok());
    EXPECT_EQ(renamed.value()->publicKey(), first.value()->publicKey());
    EXPECT_EQ(test::readFile(dir.path() / platform::tlsKeyFileName), key);
    auto fingerprint = platform::keyFingerprint(first.value()->publicKey());
    EXPECT_EQ(fingerprint.size(), 79u);
    EXPECT_EQ(fingerprint[4], ' ');
}

TEST(TlsIdentity, UnreadableKeyIsAnErrorAndStaysAsItIs) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> spoil;
    } cases[] = {
        {"not a key", [](const std::filesystem::path& key) { test::writeFile(key, "kaputt"); }},
        {"a folder", [](const std::filesystem::path& key) { std::filesystem::create_directory(key); }},
        {"a P-256 key",
         [](const std::filesystem::path& key) {
             test::writeFile(key,
                             "-----BEGIN PRIVATE KEY-----\n"
                             "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgTOy95hYQzPOGMvll\n"
                             "f6cFjiRcBZ/SXbdT8gKcAVIHREyhRANCAATiAGFdfNq83W1YvNLVInk5crjdjgrz\n"
                             "FgnusaveWEzPjFfekDstKDVk98nxDBQHGNhO0YRL51lnagNZum97ttmG\n"
                             "-----END PRIVATE KEY-----\n");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        auto key = dir.path() / platform::tlsKeyFileName;
        c.spoil(key);
        auto before = std::filesystem::is_directory(key) ? std::string("<dir>") : test::readFile(key);
        auto loaded = platform::TlsIdentity::loadOrCreate(dir.path(), "uuid");
        EXPECT_FALSE(loaded.ok());
        EXPECT_EQ(std::filesystem::is_directory(key) ? std::string("<dir>") : test::readFile(key), before);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / platform::tlsCertFileName));
    }
}

}  // namespace
}  // namespace quorva
