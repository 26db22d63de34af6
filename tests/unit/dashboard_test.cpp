/*
 * Drives the terminal dashboard without a terminal: key names and messages go into Update, which
 * returns a new model and a command, and View turns a model into the text that the checks search.
 * Models are copied, so a test can start several cases from one saved model. Settings, log and
 * restart counter belong to the fixture and keep what earlier steps of the same test did to them;
 * GoogleTest builds a fresh fixture for the next test. Two plain tests cover the decoding of
 * terminal bytes into key names and the layout of text boxes.
 */
#include <gtest/gtest.h>

#include "core/activity_log.h"
#include "core/config.h"
#include "tui/dashboard.h"
#include "tui/keys.h"
#include "tui/style.h"

namespace quorva::tui {
namespace {

// The members below are set up in the order they are declared, so settings and log must stand
// before services, which is built from them.
class DashboardTest : public ::testing::Test {
protected:
    // Passes the keys through Update one after the other, feeding each result into the next call.
    // The model is taken by value, so the caller's copy stays as it was and can be used again.
    // last is overwritten after each key and ends with the command of the final one; with no keys
    // it is left alone.
    mainModel press(mainModel m, std::initializer_list<std::string> keys, Command* last = nullptr) {
        for (const auto& k : keys) {
            auto [next, command] = Update(std::move(m), KeyMsg{k}, services);
            m = std::move(next);
            if (last) *last = command;
        }
        return m;
    }
    std::vector<std::string> logLines() {
        std::vector<std::string> out;
        // The first 11 characters are the time, as in "[12:00:00] " with its blank. A line shorter
        // than that would make substr throw.
        for (auto& l : log.lines()) out.push_back(l.substr(11));
        return out;
    }
    // The newest line without its time, or nothing when the log is empty.
    std::string lastLogLine() {
        auto lines = logLines();
        return lines.empty() ? std::string() : lines.back();
    }

    Settings settings{Config{"Anna", "Team", 12345, "http://d"}};
    ActivityLog log{nullptr};
    int restarts = 0;
    // The clock stands still at 1000, so the age of a peer is 1000 minus its LastSeen. The restart
    // callback only counts, which lets a test tell how often a new port was really taken over.
    DashboardServices services{settings, log, [this] { ++restarts; }, [] { return std::int64_t(1000); }, {}};
};

TEST_F(DashboardTest, TabsAndSettingsRowsWrapAround) {
    mainModel m;
    // There are four tabs, 0 to 3: four steps forward end at 0 again, and one step back from 0
    // lands on 3.
    EXPECT_EQ(press(m, {"tab", "tab", "tab", "tab"}).activeTab, 0);
    EXPECT_EQ(press(m, {"shift+tab"}).activeTab, 3);
    EXPECT_EQ(press(m, {"s"}).activeTab, 3);
    EXPECT_EQ(press(m, {"S", "x", "up"}).activeTab, 0);  // only lower-case commands
    auto settingsTab = press(m, {"s"});
    // The settings tab has five rows, 0 to 4, so going up from row 0 wraps to row 4 and going down
    // from there returns to 0.
    EXPECT_EQ(press(settingsTab, {"up"}).settingsIdx, 4);
    EXPECT_EQ(press(settingsTab, {"up", "down"}).settingsIdx, 0);
    EXPECT_EQ(press(m, {"down"}).settingsIdx, 0);  // not on the settings tab
    // The last row is the way back: enter leads to the first tab and does not open an input field.
    auto back = press(settingsTab, {"up", "enter"});
    EXPECT_EQ(back.activeTab, 0);
    EXPECT_FALSE(back.inputMode);
    Command command = Command::none;
    press(m, {"q"}, &command);
    EXPECT_EQ(command, Command::quit);
    press(m, {"ctrl+c"}, &command);
    EXPECT_EQ(command, Command::quit);
}

TEST_F(DashboardTest, EditingTypesLettersAndAppliesValues) {
    auto editing = press(mainModel{}, {"s", "enter"});
    ASSERT_TRUE(editing.inputMode);
    Command command = Command::none;
    // While a value is being edited, q, c and s are text and not commands. The ü, ctrl+c and tab
    // add nothing, and the backspace takes away the B, so "qcs " with its blank remains.
    auto typed = press(editing, {"q", "c", "s", " ", "ü", "ctrl+c", "tab", "B", "backspace"}, &command);
    EXPECT_EQ(command, Command::none);
    EXPECT_EQ(typed.inputValue, "qcs ");
    EXPECT_TRUE(typed.inputMode);
    auto cancelled = press(typed, {"esc"});
    EXPECT_FALSE(cancelled.inputMode);
    EXPECT_EQ(cancelled.inputValue, "");

    // A value of nothing but blanks ends up empty after trimming; the old name stays and no change
    // is logged.
    press(editing, {" ", " ", "enter"});
    EXPECT_EQ(settings.read().PeerName, "Anna");
    EXPECT_TRUE(log.lines().empty());
    // The blanks around the name are trimmed, but the log line quotes the name as it was stored.
    // This starts again from the saved editing model, so the two blanks typed before are not in
    // the field.
    press(editing, {" ", "B", "e", "a", " ", "enter"});
    EXPECT_EQ(settings.read().PeerName, "Bea");
    EXPECT_EQ(lastLogLine(), "[System] Peer-Name geändert zu 'Bea'");
}

TEST_F(DashboardTest, PortIsValidatedBeforeTheListenerRestarts) {
    // Two steps down from row 0 select row 2, the listening port.
    auto editing = press(mainModel{}, {"s", "down", "down", "enter"});
    // The accepted range is 1 to 65535, checked at both ends. Blanks around the number are
    // ignored, a leading plus is allowed, and reading stops at the first character that is no
    // digit, so "8081x" gives 8081. The twenty-digit number does not fit into 64 bits and must be
    // refused, not wrapped to some other port.
    struct Case {
        std::string typed;
        std::optional<std::int64_t> port;  // nullopt: refused
    } cases[] = {{"0", std::nullopt},     {"65536", std::nullopt}, {"abc", std::nullopt},
                 {"-1", std::nullopt},    {"99999999999999999999", std::nullopt},
                 {"65535", 65535},        {" 8080 ", 8080},        {"8081x", 8081},
                 {"+8082", 8082}};
    for (const auto& c : cases) {
        // Each case types into a fresh copy of the open field, so text left over from a refused
        // case cannot run into the next one.
        mainModel m = editing;
        for (char ch : c.typed) m = press(m, {std::string(1, ch)});
        m = press(m, {"enter"});
        if (c.port) {
            EXPECT_FALSE(m.inputMode) << c.typed;
            EXPECT_EQ(settings.read().Port, *c.port) << c.typed;
            EXPECT_EQ(lastLogLine(), "[System] TCP Listening Port geändert zu " + std::to_string(*c.port) +
                                             ". Starte Listener neu...");
        } else {
            // A refused port keeps the field open with the typed text in it, so the user can
            // correct it, and the screen shows the reason.
            EXPECT_TRUE(m.inputMode) << c.typed;
            EXPECT_EQ(m.errorMessage, "Ungültiger Port (muss 1-65535 sein)");
            EXPECT_EQ(m.inputValue, c.typed);
            EXPECT_NE(View(m, services).find("Fehler: Ungültiger Port"), std::string::npos);
        }
    }
    // One restart for each accepted port: 65535, 8080, 8081 and 8082. The five refused inputs must
    // not touch the listener.
    EXPECT_EQ(restarts, 4);
}

TEST_F(DashboardTest, LogsKeepOneHundredAndShowTheNewestTenCut) {
    mainModel m;
    m.activeTab = 2;
    // The model holds at most 100 lines, so the 101st message pushes out "Zeile 1" and "Zeile 2"
    // becomes the oldest.
    for (int i = 1; i <= 101; ++i) m = Update(std::move(m), logMsg{"Zeile " + std::to_string(i)}, services).first;
    ASSERT_EQ(m.logs.size(), 100u);
    EXPECT_EQ(m.logs.front(), "Zeile 2");
    auto screen = View(m, services);
    EXPECT_EQ(screen.find("Zeile 91 "), std::string::npos);
    EXPECT_NE(screen.find("Zeile 92 "), std::string::npos);
    // 70 columns is the longest line shown whole. With 71 the line is cut to 67 characters plus
    // "...", which makes 70 again. The third line holds ESC and BEL bytes, which would steer the
    // terminal if they were written as they are.
    m.logs = {std::string(70, 'a'), std::string(71, 'b'), "Gefahr \x1b[2J\x07"};
    screen = View(m, services);
    // The blank after the 70 letters shows that no dots were added.
    EXPECT_NE(screen.find(std::string(70, 'a') + " "), std::string::npos);
    EXPECT_NE(screen.find(std::string(67, 'b') + "..."), std::string::npos);
    EXPECT_EQ(screen.find(std::string(68, 'b')), std::string::npos);
    EXPECT_NE(screen.find("Gefahr \xE2\x90\x9B[2J\xE2\x90\x87"), std::string::npos);  // drawn as symbols

    // Puts an entry into the shared log as well, because the c key has to empty both that log and
    // the model's own list.
    log.writeLog("x", LogCategory::system);
    auto cleared = Update(m, KeyMsg{"c"}, services).first;
    EXPECT_TRUE(cleared.logs.empty());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_NE(View(cleared, services).find("Keine Protokolleinträge vorhanden."), std::string::npos);
}

TEST_F(DashboardTest, PeersShowAgeAndSubClients) {
    // Clients may be absent (nullopt) or present but empty; the table shows "Keine" for both.
    auto peer = [](std::string name, std::int64_t seen, std::optional<std::vector<std::string>> clients) {
        DiscoveredPeer p;
        p.Name = std::move(name);
        p.IP = "10.0.0.7";
        p.Port = 12345;
        p.LastSeen = seen;
        p.Clients = std::move(clients);
        return p;
    };
    mainModel m;
    m.activeTab = 1;
    EXPECT_NE(View(m, services).find("Keine aktiven Peers im Netzwerk gefunden. Warte auf Discovery..."), std::string::npos);
    // Against the clock at 1000 the ages are 3, 42, 5 and -10 seconds. The 3 reads "Gerade eben"
    // and the 5 already reads "vor 5s". A time in the future, as from a machine whose clock runs
    // ahead, also reads "Gerade eben" and not as a negative age.
    auto list = std::make_shared<std::vector<DiscoveredPeer>>(std::vector<DiscoveredPeer>{
        peer("Anna Gateway", 997, std::vector<std::string>{"Anna", "Bernd", "Carla"}),
        peer("Ein sehr langer Peer-Name", 958, std::vector<std::string>{}), peer("Neu", 995, std::nullopt),
        peer("Zukunft", 1010, std::nullopt)});
    m = Update(std::move(m), peersMsg{list}, services).first;
    auto screen = View(m, services);
    // The row is one column wider than the box: its last character wraps.
    EXPECT_NE(screen.find("  Anna Gateway       10.0.0.7:12345         Gerade eben     Anna, Bernd,.."), std::string::npos)
        << screen;
    // Names are cut to 18 characters without dots, so the address column stays in place.
    EXPECT_NE(screen.find("  Ein sehr langer Pe 10.0.0.7:12345         vor 42s         Keine"), std::string::npos);
    EXPECT_NE(screen.find("vor 5s"), std::string::npos);
    EXPECT_NE(screen.find("Zukunft            10.0.0.7:12345         Gerade eben"), std::string::npos);

    // A client heard on the local network carries a mark.
    auto lan = peer("Nachbar", 1000, std::nullopt), both = peer("Beides", 950, std::nullopt);
    // "lan" and "both" give the same mark. It fills columns that are blank in other rows, so the
    // client column does not move.
    lan.Via = "lan";
    both.Via = "both";
    m = Update(std::move(m), peersMsg{std::make_shared<std::vector<DiscoveredPeer>>(std::vector{lan, both})}, services).first;
    screen = View(m, services);
    EXPECT_NE(screen.find("Nachbar            10.0.0.7:12345         Gerade eben LAN Keine"), std::string::npos) << screen;
    EXPECT_NE(screen.find("vor 50s LAN"), std::string::npos) << screen;
}

TEST_F(DashboardTest, ScreenHasBannerTabsBoxAndHelp) {
    auto screen = View(mainModel{}, services);
    EXPECT_EQ(screen.substr(0, 1), "\n");
    EXPECT_NE(screen.find("╔"), std::string::npos);
    EXPECT_NE(screen.find("QUORVA P2P ENGINE (TUI)"), std::string::npos);
    // The active tab is drawn bold in palette colour 0 on colour 86, and the reset at the end
    // keeps these colours from running into the text after it.
    EXPECT_NE(screen.find("\x1b[1;38;5;0;48;5;86m  Status  \x1b[0m"), std::string::npos);
    EXPECT_NE(screen.find("\x1b[38;5;33m╭"), std::string::npos);
    EXPECT_NE(screen.find("Lokaler Peer-Name:"), std::string::npos);
    EXPECT_NE(screen.find("http://localhost:0"), std::string::npos);
    EXPECT_NE(screen.find("[Tab] Navigation • [s] Einstellungen • [c] Logs leeren • [q] Beenden"), std::string::npos);
    // Every line of the boxes is 78 columns wide.
    std::size_t start = 0;
    while (start < screen.size()) {
        auto end = screen.find('\n', start);
        auto line = screen.substr(start, end - start);
        // Only lines with a side wall are measured, which leaves out the top and bottom edges. The
        // width has to be counted in columns: a border character is one column but three bytes of
        // UTF-8.
        if (line.find("║") != std::string::npos || line.find("│") != std::string::npos) {
            EXPECT_EQ(displayWidth(line), 78) << line;
        }
        // The last line may end without a newline; start then jumps to the end of the text and the
        // loop stops.
        start = end == std::string::npos ? screen.size() : end + 1;
    }
}

TEST(Keys, DecodeTerminalBytes) {
    // Terminals send the arrow keys in two forms, ESC [ A and ESC O A, and both must give "up". An
    // ESC with nothing after it is the esc key. A sequence without a name of its own is swallowed
    // whole as one "unknown"; otherwise its rest, "[1;5C", would arrive as typed letters. The two
    // bytes of ü make one key.
    struct Case {
        std::string bytes;
        std::vector<std::string> keys;
    } cases[] = {
        {"\t\x1b[Z\r\x7f\x03", {"tab", "shift+tab", "enter", "backspace", "ctrl+c"}},
        {"\x1b[A\x1b[B\x1bOA", {"up", "down", "up"}},
        {"\x1b", {"esc"}},
        {"q ü", {"q", " ", "ü"}},
        {"\x1b[1;5C", {"unknown"}},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeKeys(c.bytes), c.keys);
}

TEST(Style, BoxesPadCentreAndWrap) {
    Style s;
    s.border = Border::rounded;
    s.padLeft = s.padRight = 1;
    // The width includes the padding but not the border: 10 columns less one blank on each side
    // leave 8 for text, so 11 letters wrap into 8 and 3.
    s.width = 10;
    EXPECT_EQ(s.render("abc"), "╭──────────╮\n│ abc      │\n╰──────────╯");
    EXPECT_EQ(s.render("abcdefghijk"), "╭──────────╮\n│ abcdefgh │\n│ ijk      │\n╰──────────╯");
    Style c;
    c.width = 7;
    c.align = Align::center;
    // Five columns are left over; with an odd number the extra one goes to the right, 2 before and
    // 3 after.
    EXPECT_EQ(c.render("ab"), "  ab   ");
    // The shorter block is filled up with blank lines of its own width, here two columns.
    EXPECT_EQ(joinHorizontal({"a\nb", "cc"}), "acc\nb  ");
}

TEST_F(DashboardTest, TheDefaultNameBringsATipAndTheLocalNetworkSwitchGoesThroughTheSaver) {
    const std::string tip = "Tipp: Gib diesem Computer einen Namen (Einstellungen: s)";
    EXPECT_EQ(View(mainModel{}, services).find(tip), std::string::npos);  // "Anna" is a chosen name
    // Puts the default name back, which is what the tip depends on. It bypasses the hook set
    // below, so it does not count as a save.
    settings.update([](Config& c) { c.PeerName = Config{}.PeerName; });
    EXPECT_NE(View(mainModel{}, services).find(tip), std::string::npos);

    int saved = 0;
    // Once this hook is set, changes made in the dashboard go through it, and it has to apply the
    // edit itself. It refers to the local counter, so it must not be called after this test body
    // ends.
    services.changeSettings = [&](const std::function<void(Config&)>& edit) {
        settings.update(edit);
        ++saved;
    };
    auto m = press(mainModel{}, {"l"});  // not on the settings tab: nothing
    EXPECT_TRUE(settings.read().LocalDiscovery);
    m = press(m, {"s"});
    EXPECT_NE(View(m, services).find("Computer im lokalen Netzwerk automatisch finden: an"), std::string::npos);
    m = press(m, {"l"});
    EXPECT_FALSE(settings.read().LocalDiscovery);
    EXPECT_EQ(lastLogLine(), "[System] Suche im lokalen Netzwerk ausgeschaltet");
    EXPECT_NE(View(m, services).find("Computer im lokalen Netzwerk automatisch finden: aus"), std::string::npos);
    // Row 0 is still selected, so enter opens the peer name.
    m = press(m, {"enter", "W", "e", "r", "k", "enter"});
    EXPECT_EQ(settings.read().PeerName, "Werk");
    // The switch and the new name are one save each; the l pressed outside the settings tab saved
    // nothing.
    EXPECT_EQ(saved, 2);
    EXPECT_EQ(View(m, services).find(tip), std::string::npos);
    m.activeTab = 1;
    EXPECT_NE(View(m, services).find("Computer im selben Netzwerk erscheinen von selbst"), std::string::npos);
}

TEST_F(DashboardTest, TheStatusShowsTheOwnFingerprintInGroups) {
    std::string fingerprint;
    // Builds 16 groups of four characters, "A1B0" to "A1BF". They all differ, so a group that is
    // lost or moved shows up.
    for (int i = 0; i < 16; ++i) fingerprint += (i ? " " : "") + std::string("A1B") + "0123456789ABCDEF"[i];
    EXPECT_EQ(fingerprintLines(fingerprint),
              (std::vector<std::string>{"A1B0 A1B1 A1B2 A1B3 A1B4 A1B5 A1B6 A1B7",
                                        "A1B8 A1B9 A1BA A1BB A1BC A1BD A1BE A1BF"}));
    mainModel m;
    m.fingerprint = fingerprint;
    std::string screen = View(m, services);
    auto label = screen.find("Fingerprint:");
    ASSERT_NE(label, std::string::npos) << screen;
    // Each search starts where the one before it matched, so label, first half and second half
    // must come in this order. If one is not found, the next starts past the end and fails too.
    auto first = screen.find("A1B0 A1B1 A1B2 A1B3 A1B4 A1B5 A1B6 A1B7", label);
    auto second = screen.find("A1B8 A1B9 A1BA A1BB A1BC A1BD A1BE A1BF", first);
    ASSERT_NE(first, std::string::npos) << screen;
    ASSERT_NE(second, std::string::npos) << screen;
    EXPECT_NE(screen.find('\n', first), std::string::npos);
    EXPECT_LT(screen.find('\n', first), second) << "eight groups a line";

    const std::string problem = "Geräteschlüssel nicht lesbar: läuft unverschlüsselt";
    // A message standing in place of the fingerprint stays in one piece, and an empty text gives
    // no line at all.
    EXPECT_EQ(fingerprintLines(problem), std::vector<std::string>{problem});
    m.fingerprint = problem;
    EXPECT_NE(View(m, services).find(problem), std::string::npos);
    EXPECT_TRUE(fingerprintLines("").empty());
}

}  // namespace
}  // namespace quorva::tui
