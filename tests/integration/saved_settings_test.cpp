// The settings the user chose are kept in the storage folder's
// ".settings.json": real engines restarted on the same home, real files.
#include <gtest/gtest.h>
#include <httplib.h>

#include "app/saved_settings.h"
#include "app/settings_api.h"
#include "support/test_support.h"
#include "tui/dashboard.h"

namespace quorva {
namespace {

using test::TempDir;

// Restarts engines on one home folder and looks at what survives in the file. The helpers talk to
// the engine start() made last, while folder() and file() stay the same across restarts.
class SavedSettingsTest : public ::testing::Test {
protected:
    std::filesystem::path folder() const { return home.path() / "Downloads" / "Folvet"; }
    std::filesystem::path file() const { return folder() / ".settings.json"; }

    // Stops a running engine first, as a restart of the program does.
    Engine& start() {
        // The old engine must be gone before the new one is built; assigning alone would construct
        // the new one first, with both alive on the same folder.
        engine.reset();
        engine = std::make_unique<Engine>(test::testEngineOptions(home.path()));
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void. The returned
        // reference is valid until the next start().
        auto error = engine->start();
        EXPECT_FALSE(error) << error->message;
        return *engine;
    }
    httplib::Response post(const std::string& body) {
        httplib::Client c("127.0.0.1", engine->httpPort());
        c.set_read_timeout(5, 0);
        return test::checked(c.Post("/api/settings", body, "application/json"));
    }
    std::string status() {
        httplib::Client c("127.0.0.1", engine->httpPort());
        return test::checked(c.Get("/api/status")).body;
    }
    int damagedLines() const {
        int n = 0;
        for (const auto& line : engine->log().lines())
            if (line.find("Einstellungsdatei .settings.json ist beschädigt") != std::string::npos) ++n;
        return n;
    }

    // Declared before the engine, so the folder outlives it when the members are destroyed.
    TempDir home;
    std::unique_ptr<Engine> engine;
};

TEST_F(SavedSettingsTest, SettingsFromThePageAreThereAfterARestart) {
    start();
    const int port = test::closedLocalPort();
    const std::string body = R"({"PeerName":"Büro-PC","GroupID":"Team","Port":)" + std::to_string(port) +
                             R"(,"DiscoveryURL":"http://127.0.0.1:1","LocalDiscovery":false})";
    ASSERT_EQ(post(body).status, 200);
    // The temporary file must be gone once the answer has come.
    EXPECT_FALSE(std::filesystem::exists(folder() / ".settings.json.tmp"));

    start();
    const Config c = engine->settings().read();
    EXPECT_EQ(c.PeerName, "Büro-PC");
    EXPECT_EQ(c.GroupID, "Team");
    // Another test may have taken the port meanwhile; the listener then
    // moves, but the file still holds the chosen port.
    const auto saved = parseSettingsFile(test::readFile(file()), c);
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved.value().Port, port);
    EXPECT_EQ(c.DiscoveryURL, "http://127.0.0.1:1");
    EXPECT_FALSE(c.LocalDiscovery);
    EXPECT_NE(status().find(R"("LocalDiscovery":false)"), std::string::npos);
    EXPECT_EQ(damagedLines(), 0);
}

TEST_F(SavedSettingsTest, ANewInstallationStartsFromTheDefaultsAndWritesNothing) {
    start();
    const Config c = engine->settings().read();
    const Config defaults = test::testEngineOptions(home.path()).defaults;
    EXPECT_EQ(c.PeerName, defaults.PeerName);
    EXPECT_EQ(c.GroupID, defaults.GroupID);
    EXPECT_EQ(c.DiscoveryURL, defaults.DiscoveryURL);
    EXPECT_TRUE(c.LocalDiscovery);
    // Starting alone writes no settings file; it takes a change to create one.
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_EQ(damagedLines(), 0);
}

TEST_F(SavedSettingsTest, DashboardChangesAreSavedToo) {
    start();
    // The dashboard saves through this edit function and not through the HTTP endpoint. `services`
    // refers to the settings and log of the first engine, so it must not be used after the restart
    // below. The two null services are not needed for these changes.
    tui::DashboardServices services{engine->settings(), engine->log(), nullptr, nullptr,
                                    [this](const std::function<void(Config&)>& edit) {
                                        engine->savedSettings().change(edit);
                                    }};
    tui::mainModel model;
    // Row 0 is the peer name, as the check after the restart shows.
    model.settingsIdx = 0;
    model.inputValue = "Werkstatt";
    tui::applySetting(model, services);
    // Turns the default true into false.
    tui::toggleLocalDiscovery(services);

    start();
    EXPECT_EQ(engine->settings().read().PeerName, "Werkstatt");
    EXPECT_FALSE(engine->settings().read().LocalDiscovery);
}

// The listener moves to a port of the OS's choice when the chosen one is
// taken; the file keeps the chosen port, which the next start tries again.
TEST_F(SavedSettingsTest, APortTheListenerMovedToIsNotSaved) {
    start();
    int chosen = 0;
    {
        // Keeps the chosen port busy until the end of this block, so the listener has to move when
        // the settings are posted. The block ends before the restart, which frees the port for the
        // second try.
        test::PortHolder holder(0);
        ASSERT_TRUE(holder.holds());
        chosen = holder.port();
        ASSERT_EQ(post(R"({"PeerName":"Ada","GroupID":"Team","Port":)" + std::to_string(chosen) +
                       R"(,"DiscoveryURL":""})").status,
                  200);
        // A taken port does not fail the request: the answer is 200, and the running settings show
        // the port the listener moved to.
        EXPECT_NE(engine->settings().read().Port, chosen);
    }
    start();
    // The start tries the chosen port: it listens there, or (when another
    // test took the port meanwhile) says it could not.
    const std::string tried = "TCP Listener Fehler auf 0.0.0.0:" + std::to_string(chosen);
    bool triedAndFailed = false;
    for (const auto& line : engine->log().lines()) triedAndFailed |= line.find(tried) != std::string::npos;
    EXPECT_TRUE(engine->peerListener().port() == chosen || triedAndFailed);
}

TEST_F(SavedSettingsTest, BodyWithoutTheSwitchKeepsItAndAWrongKindChangesNothing) {
    start();
    // Sets the switch to false, the opposite of the default, so a later body that reset it would
    // be noticed.
    ASSERT_EQ(post(R"({"PeerName":"Ada","GroupID":"Team","Port":0,"DiscoveryURL":"","LocalDiscovery":false})").status,
              200);
    // Order matters: the first two cases rename to "Bea", and the refused ones after them must
    // leave that in place. A null switch counts as left out, while a text or a number is refused.
    // The two ports lie just outside 0 to 65535.
    struct Case {
        std::string body;
        int status;
        std::string answer;  // start of the answer text
    } cases[] = {
        {R"({"PeerName":"Bea","GroupID":"Team","Port":0,"DiscoveryURL":""})", 200, ""},
        {R"({"PeerName":"Bea","GroupID":"Team","Port":0,"DiscoveryURL":"","LocalDiscovery":null})", 200, ""},
        {R"({"PeerName":"Cleo","GroupID":"Team","Port":0,"DiscoveryURL":"","LocalDiscovery":"ja"})", 400,
         "LocalDiscovery muss true oder false sein"},
        {R"({"PeerName":"Cleo","GroupID":"Team","Port":0,"DiscoveryURL":"","LocalDiscovery":1})", 400,
         "LocalDiscovery muss true oder false sein"},
        {R"({"PeerName":"Cleo","GroupID":"Team","Port":-1,"DiscoveryURL":""})", 400, "Ungültiger Port"},
        {R"({"PeerName":"Cleo","GroupID":"Team","Port":65536,"DiscoveryURL":""})", 400, "Ungültiger Port"},
        {R"({"PeerName":")" + std::string(1025, 'x') + R"(","GroupID":"Team","Port":0,"DiscoveryURL":""})", 400,
         "PeerName ist zu lang"},
    };
    for (const auto& c : cases) {
        auto answer = post(c.body);
        EXPECT_EQ(answer.status, c.status) << c.body.substr(0, 80);
        // rfind with position 0 asks whether the answer starts with the text; the empty one of the
        // accepted cases matches anything.
        EXPECT_EQ(answer.body.rfind(c.answer, 0), 0u) << answer.body;
        EXPECT_EQ(engine->settings().read().PeerName, "Bea") << c.body.substr(0, 80);
        EXPECT_FALSE(engine->settings().read().LocalDiscovery) << c.body.substr(0, 80);
    }
    // Nothing from the refused bodies may have reached the file either.
    start();
    EXPECT_EQ(engine->settings().read().PeerName, "Bea");
    EXPECT_FALSE(engine->settings().read().LocalDiscovery);
}

TEST(SavedSettingsFile, ADamagedFileLeavesTheDefaultsAndAKeptCopy) {
    // Valid as it stands, so the 100 KiB of spaces added in "absurd file" leave the size as its
    // single fault.
    const std::string good = R"({"PeerName":"Ada","GroupID":"Team","Port":0,"DiscoveryURL":""})";
    // Damage is more than broken JSON: a value of the wrong kind or out of range, or a missing
    // port, condemns the whole file.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"not JSON", "kaputt{"},
        {"empty file", ""},
        {"an array", "[]"},
        {"wrong kinds", R"({"PeerName":7,"GroupID":"Team","Port":0,"DiscoveryURL":""})"},
        {"port as text", R"({"PeerName":"Ada","GroupID":"Team","Port":"1","DiscoveryURL":""})"},
        {"switch as text", R"({"PeerName":"Ada","GroupID":"Team","Port":0,"DiscoveryURL":"","LocalDiscovery":"ja"})"},
        {"negative port", R"({"PeerName":"Ada","GroupID":"Team","Port":-5,"DiscoveryURL":""})"},
        {"port too large", R"({"PeerName":"Ada","GroupID":"Team","Port":70000,"DiscoveryURL":""})"},
        {"absurd name", R"({"PeerName":")" + std::string(5000, 'x') + R"(","GroupID":"Team","Port":0,"DiscoveryURL":""})"},
        {"absurd file", good + std::string(100 * 1024, ' ')},
        {"a setting missing", R"({"PeerName":"Ada","GroupID":"Team","DiscoveryURL":""})"},
        {"broken UTF-8", "{\"PeerName\":\"A\xff\",\"GroupID\":\"Team\",\"Port\":0,\"DiscoveryURL\":\"\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir home;
        const auto folder = home.path() / "Downloads" / "Folvet";
        std::filesystem::create_directories(folder);
        test::writeFile(folder / ".settings.json", c.bytes);
        // An earlier kept copy is never overwritten.
        test::writeFile(folder / ".settings.json.defekt", "früher");

        auto options = test::testEngineOptions(home.path());
        // None of the files holds this name, so a file taken over in part, which could give "Ada",
        // would be noticed.
        options.defaults.PeerName = "Standard";
        Engine engine(options);
        ASSERT_FALSE(engine.start());
        EXPECT_EQ(engine.settings().read().PeerName, "Standard");
        EXPECT_EQ(engine.settings().read().GroupID, options.defaults.GroupID);
        EXPECT_TRUE(engine.settings().read().LocalDiscovery);
        EXPECT_EQ(test::readFile(folder / ".settings.json.defekt"), "früher");
        // ".defekt" is taken, so the copy gets the next name, with the same bytes as the damaged
        // file.
        EXPECT_EQ(test::readFile(folder / ".settings.json.defekt.1"), c.bytes);
        // Moved and not just copied, so the next start does not find the damaged file again.
        EXPECT_FALSE(std::filesystem::exists(folder / ".settings.json"));
        int lines = 0;
        for (const auto& line : engine.log().lines())
            if (line.find("[Warning] Einstellungsdatei .settings.json ist beschädigt") != std::string::npos &&
                line.find("als .settings.json.defekt.1 beiseitegelegt; es gelten die Standardeinstellungen.") !=
                    std::string::npos)
                ++lines;
        EXPECT_EQ(lines, 1);
    }
}

TEST(SavedSettingsFile, AFileWithoutTheSwitchTakesTheDefault) {
    // The switch may be missing, unlike the port; it then comes from the Config passed in, where
    // it is true.
    auto parsed = parseSettingsFile(R"({"PeerName":"Ada","GroupID":"Team","Port":1,"DiscoveryURL":"x"})", Config{});
    ASSERT_TRUE(parsed.ok()) << parsed.message();
    EXPECT_EQ(parsed.value().PeerName, "Ada");
    EXPECT_TRUE(parsed.value().LocalDiscovery);
    // What is written reads back as it was.
    Config c{"Über \"uns\"", "Team", 65535, "http://h:1", false};
    // The quotes and the umlaut test the escaping, 65535 is the highest port, and false differs
    // from the default, so it can come from the text alone.
    auto again = parseSettingsFile(settingsFileJson(c), Config{});
    ASSERT_TRUE(again.ok()) << again.message();
    EXPECT_EQ(again.value().PeerName, c.PeerName);
    EXPECT_EQ(again.value().Port, c.Port);
    EXPECT_FALSE(again.value().LocalDiscovery);
}

}  // namespace
}  // namespace quorva
