/*
 * Holds the state changes and the drawing of the console dashboard. Update takes the model and one
 * message and returns the changed model with a command; View builds the whole screen from the
 * model and the current settings. Keys go to browseKey or, while inputMode is set, into the input
 * line, which applySetting checks and stores on Enter. The number in settingsIdx ties the prompts,
 * the settings rows and the cases of applySetting together, so their order must stay the same.
 * dashboardParts binds both steps to the services for the program loop.
 */
#include "tui/dashboard.h"

#include <cinttypes>
#include <cstdio>
#include <sstream>

#include "core/activity_log.h"
#include "core/config.h"
#include "core/identity.h"
#include "tui/style.h"

namespace quorva::tui {
namespace {

// The model keeps this many log lines, though logsText shows just the last ten.
constexpr std::size_t maxLogs = 100;
constexpr const char* bold = "\x1b[1m";
constexpr const char* grey = "\x1b[90m";
constexpr const char* boldYellow = "\x1b[1;33m";
constexpr const char* boldGreen = "\x1b[1;32m";
constexpr const char* boldRed = "\x1b[1;31m";
constexpr const char* reset = "\x1b[0m";

// Indexed by settingsIdx 0 to 3. Row 4 leads back to the status tab and has no prompt, so
// browseKey must not switch inputMode on for it.
const char* const editPrompts[] = {"Neuen Peer-Namen eingeben:", "Neue Group-ID eingeben:",
                                   "Neuen TCP listening Port eingeben:", "Neue Discovery-URL eingeben:"};

// Pads (and with `cut`, also cuts) to `width` characters, as %-N.Ns does.
std::string column(const std::string& text, int width, bool cut) {
    // Escape sequences would be counted as characters here, so callers put colours around the
    // result and not into the text.
    std::string out;
    int columns = 0;
    std::size_t i = 0;
    while (i < text.size() && (!cut || columns < width)) {
        auto c = static_cast<unsigned char>(text[i]);
        // The lead byte tells how many bytes belong to the character, so a cut falls between
        // characters: "ü" is two bytes but one column. A byte that cannot lead a sequence counts
        // as one character.
        std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        out.append(text, i, n);
        i += n;
        ++columns;
    }
    // Without `cut`, a text longer than `width` is returned whole and pushes what follows to the
    // right.
    if (columns < width) out.append(static_cast<std::size_t>(width - columns), ' ');
    return out;
}

std::string settingsRow(int row, const Config& c) {
    switch (row) {
        case 0: return "Lokaler Peer-Name: " + visible(c.PeerName);
        case 1: return "Group-ID:          " + visible(c.GroupID);
        case 2: return "TCP listening Port: " + std::to_string(c.Port);
        case 3: return "Discovery-URL:     " + visible(c.DiscoveryURL);
        default: return "Zurück zum Status-Dashboard";
    }
}

// Only the first line carries the label; the others get an empty one, which `line` pads to the
// same width so that the groups stand below each other. An empty fingerprint adds nothing.
std::string fingerprintText(const std::string& fingerprint, const std::function<std::string(const char*, const std::string&)>& line) {
    std::string out;
    auto lines = fingerprintLines(fingerprint);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out += '\n';
        out += line(i == 0 ? "Fingerprint:" : "", lines[i]);
    }
    return out;
}

// The tip at the end appears as long as the peer name equals the default of a fresh Config, so it
// goes away once another name is set.
std::string statusText(const mainModel& m, const Config& c) {
    auto line = [](const char* label, const std::string& value) {
        return std::string(" ") + bold + column(label, 18, false) + reset + " " + value;
    };
    return line("Lokaler Peer-Name:", visible(c.PeerName)) + "\n" + line("Group ID:", visible(c.GroupID)) + "\n" +
           line("TCP Port:", std::to_string(c.Port)) + "\n" + line("Lokale IP:", m.localIP) + "\n" +
           line("Öffentliche IP:", m.publicIP) + "\n" + line("Discovery-URL:", visible(c.DiscoveryURL)) + "\n" +
           line("Web-UI Adresse:", "http://localhost:" + std::to_string(m.httpPort)) +
           fingerprintText(m.fingerprint, line) +
           (c.PeerName == Config{}.PeerName
                ? std::string("\n\n ") + boldYellow + "Tipp: Gib diesem Computer einen Namen (Einstellungen: s)" + reset
                : std::string());
}

// A difference below five seconds, also a negative one when lastSeen is ahead of `now`, reads as
// just now: 100 and 97 give "Gerade eben", 100 and 60 give "vor 40s".
std::string contactAge(std::int64_t now, std::int64_t lastSeen) {
    std::int64_t d = now - lastSeen;
    return d < 5 ? "Gerade eben" : "vor " + std::to_string(d) + "s";
}

// A missing list and an empty one both read "Keine". More than 15 bytes are cut to 12 plus three
// dots, which fills the 15 columns of the table for plain ASCII names.
std::string subClients(const std::optional<std::vector<std::string>>& clients) {
    std::string joined;
    if (clients)
        for (std::size_t i = 0; i < clients->size(); ++i) joined += (i ? ", " : "") + (*clients)[i];
    if (joined.size() > 15) return joined.substr(0, 12) + "...";
    return joined.empty() ? "Keine" : joined;
}

// A mark after the contact age of a client heard on the local network (also
// when the discovery server lists it); the row keeps its width.
std::string seenOnLan(const std::string& via) { return via == "lan" || via == "both" ? " LAN" : ""; }

// The header and the rows use the same widths 18, 22, 15 and 15, so change them together. The rows
// are cut as well as padded, since one long name would otherwise shift the columns after it. Texts
// from peers pass through visible() so that control characters in them cannot steer the terminal.
std::string peersText(const mainModel& m, std::int64_t now) {
    if (m.peers.empty())
        return std::string("\n  ") + grey + "Keine aktiven Peers im Netzwerk gefunden. Warte auf Discovery...\n\n" +
               "  Computer im selben Netzwerk erscheinen von selbst; für andere Netzwerke\n" +
               "  braucht es einen Discovery-Server (Einstellungen: s)." + reset + "\n";
    std::string out = std::string("  ") + bold + column("Peer-Name", 18, false) + " " + column("Netzwerk-Adresse", 22, false) +
                      " " + column("Kontakt", 15, false) + " " + column("Sub-Clients", 15, false) + reset + "\n";
    for (const auto& p : m.peers) {
        out += "  " + column(visible(p.Name), 18, true) + " " +
               column(visible(p.IP) + ":" + std::to_string(p.Port), 22, true) + " " +
               column(contactAge(now, p.LastSeen) + seenOnLan(p.Via), 15, true) + " " +
               column(visible(subClients(p.Clients)), 15, true) + "\n";
    }
    return out;
}

std::string logsText(const mainModel& m) {
    if (m.logs.empty()) return std::string("\n  ") + grey + "Keine Protokolleinträge vorhanden." + reset + "\n";
    std::string out;
    // With 37 entries the loop starts at index 27 and shows the last ten; with ten or fewer it
    // starts at 0.
    std::size_t first = m.logs.size() > 10 ? m.logs.size() - 10 : 0;
    for (std::size_t i = first; i < m.logs.size(); ++i) {
        // The line is shortened to 67 bytes plus three dots before visible() runs, because
        // visible() turns one control byte into three.
        const std::string& line = m.logs[i];
        out += "  " + visible(line.size() > 70 ? line.substr(0, 67) + "..." : line) + "\n";
    }
    return out;
}

std::string settingsText(const mainModel& m, const Config& c) {
    // While a value is being typed, the prompt replaces the list of rows. An error message shows
    // only here, which is why applySetting switches inputMode on again when it refuses a port.
    if (m.inputMode) {
        std::string out = std::string("\n  ") + boldYellow + editPrompts[m.settingsIdx] + reset + "\n\n  > " +
                          visible(m.inputValue) + boldGreen + "█" + reset + "\n";
        if (!m.errorMessage.empty()) out += std::string("\n  ") + boldRed + "Fehler: " + m.errorMessage + reset + "\n";
        return out;
    }
    std::string out = std::string("  ") + bold + "Einstellungen anpassen (Pfeiltasten Up/Down):" + reset + "\n\n";
    for (int row = 0; row < 5; ++row) {
        // The arrow with its spaces takes five columns, as many as the blank indent of the other
        // rows, so the texts do not jump when the selection moves.
        if (row == m.settingsIdx) out += std::string("  ") + boldYellow + "➔  " + column(settingsRow(row, c), 70, false) + reset + "\n";
        else out += "     " + column(settingsRow(row, c), 70, false) + reset + "\n";
    }
    // This switch is not one of the five selectable rows; it is changed with the "l" key alone.
    out += std::string("\n     Computer im lokalen Netzwerk automatisch finden: ") + (c.LocalDiscovery ? "an" : "aus") +
           "  " + grey + "[l] umschalten" + reset + "\n";
    return out;
}

// A decimal integer from the start of the text: sign, digits, the rest ignored.
std::optional<std::int64_t> leadingInteger(const std::string& text) {
    // "8080abc" gives 8080 and "-5" gives -5, while "abc" and a lone "+" give nullopt because no
    // digit was read.
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::size_t digits = 0;
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        // Tested before multiplying, since signed overflow is undefined behaviour. The value
        // passes only if value * 10 plus the digit still fits into 64 bits.
        if (value > (INT64_MAX - (text[i] - '0')) / 10) return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    if (digits == 0) return std::nullopt;
    return negative ? -value : value;
}

Command browseKey(mainModel& m, const std::string& key, DashboardServices& services) {
    // Adding 3 modulo 4 steps back one tab without going negative: from 0 it gives 3. The five
    // settings rows below do the same with 4 modulo 5.
    if (key == "tab") m.activeTab = (m.activeTab + 1) % 4;
    else if (key == "shift+tab") m.activeTab = (m.activeTab + 3) % 4;
    else if (key == "s") m.activeTab = 3;
    else if (key == "up" && m.activeTab == 3) m.settingsIdx = (m.settingsIdx + 4) % 5;
    else if (key == "down" && m.activeTab == 3) m.settingsIdx = (m.settingsIdx + 1) % 5;
    else if (key == "enter" && m.activeTab == 3) {
        if (m.settingsIdx == 4) {
            m.activeTab = 0;
        } else {
            // Editing starts with an empty line and not with the current value. The old error goes
            // too, or it would show under the new prompt.
            m.inputMode = true;
            m.inputValue.clear();
            m.errorMessage.clear();
        }
    } else if (key == "l" && m.activeTab == 3) {
        toggleLocalDiscovery(services);
    } else if (key == "c") {
        // The model has its own copy of the lines, so both must be emptied; clearing the log alone
        // would leave the old lines on the screen.
        services.log.clear();
        m.logs.clear();
    } else if (key == "q" || key == "ctrl+c") {
        return Command::quit;
    }
    return Command::none;
}

}  // namespace

std::vector<std::string> fingerprintLines(const std::string& fingerprint) {
    std::istringstream groups(fingerprint);
    std::vector<std::string> lines;
    std::string group;
    for (int n = 0; groups >> group; ++n) {
        // Not a fingerprint (why there is no key): one line as it is.
        if (group.size() != 4) return {fingerprint};
        // A new line starts at groups 0, 8, 16 and so on, so back() has an element from the first
        // group on. Twelve groups give one line of eight and one of four.
        if (n % 8 == 0) lines.emplace_back();
        lines.back() += (n % 8 ? " " : "") + group;
    }
    return lines;
}


// The model comes in by value and leaves in the result, so the caller must store what is returned.
// The services are changed in place: settings, log and listener.
std::pair<mainModel, Command> Update(mainModel m, const Msg& msg, DashboardServices& services) {
    if (auto* peers = std::get_if<peersMsg>(&msg)) {
        // A message without a list empties the table, so peers from an earlier message do not
        // linger.
        m.peers = peers->peers ? *peers->peers : std::vector<DiscoveredPeer>{};
        return {std::move(m), Command::none};
    }
    if (auto* log = std::get_if<logMsg>(&msg)) {
        m.logs.push_back(log->msg);
        // One line comes in per message, so dropping the single oldest one is enough to hold the
        // limit.
        if (m.logs.size() > maxLogs) m.logs.erase(m.logs.begin());
        return {std::move(m), Command::none};
    }
    auto* key = std::get_if<KeyMsg>(&msg);
    if (!key) return {std::move(m), Command::none};
    // The browsing keys work only outside input mode; while typing, "q" is a letter of the value
    // and does not quit.
    if (!m.inputMode) {
        Command command = browseKey(m, key->key, services);
        return {std::move(m), command};
    }
    if (key->key == "esc") {
        m.inputMode = false;
        m.inputValue.clear();
        m.errorMessage.clear();
    } else if (key->key == "enter") {
        // Must be cleared before applySetting, which sets it again to keep the prompt open after
        // an invalid port.
        m.inputMode = false;
        m = applySetting(std::move(m), services);
    } else if (key->key == "backspace") {
        if (!m.inputValue.empty()) m.inputValue.pop_back();
    } else if (key->key.size() == 1) {
        m.inputValue += key->key;
    }
    return {std::move(m), Command::none};
}

namespace {

// The edits of this part all go through here, so a changeSettings callback sees each of them.
// Without one, the edit goes straight to the settings object.
void changeSettings(DashboardServices& services, const std::function<void(Config&)>& edit) {
    if (services.changeSettings) services.changeSettings(edit);
    else services.settings.update(edit);
}

}  // namespace

mainModel applySetting(mainModel m, DashboardServices& services) {
    std::string value = trimWhitespace(m.inputValue);
    // Enter on an empty or blank line leaves the setting as it was and writes nothing to the log.
    if (value.empty()) return m;
    switch (m.settingsIdx) {
        case 0:
            changeSettings(services, [&](Config& c) { c.PeerName = value; });
            services.log.writeLog("Peer-Name geändert zu '" + value + "'", LogCategory::system);
            break;
        case 1:
            changeSettings(services, [&](Config& c) { c.GroupID = value; });
            services.log.writeLog("Group-ID geändert zu '" + value + "'", LogCategory::system);
            break;
        case 2: {
            auto port = leadingInteger(value);
            // Only the leading number counts, so "8080x" is taken as 8080, while "0", "70000" and
            // "abc" are refused. The typed text stays in inputValue to be corrected.
            if (!port || *port < 1 || *port > 65535) {
                m.errorMessage = "Ungültiger Port (muss 1-65535 sein)";
                m.inputMode = true;
                return m;
            }
            changeSettings(services, [&](Config& c) { c.Port = *port; });
            services.log.writeLog("TCP Listening Port geändert zu " + std::to_string(*port) + ". Starte Listener neu...",
                                  LogCategory::system);
            // Asked for after the new port is stored, so a listener that reads the settings when
            // it starts finds the new value.
            if (services.restartListener) services.restartListener();
            break;
        }
        case 3:
            changeSettings(services, [&](Config& c) { c.DiscoveryURL = value; });
            services.log.writeLog("Discovery-URL geändert zu '" + value + "'", LogCategory::system);
            break;
        default: break;
    }
    return m;
}

void toggleLocalDiscovery(DashboardServices& services) {
    // The new state is worked out once, so the stored setting and the log line agree.
    const bool on = !services.settings.read().LocalDiscovery;
    changeSettings(services, [on](Config& c) { c.LocalDiscovery = on; });
    services.log.writeLog(std::string("Suche im lokalen Netzwerk ") + (on ? "eingeschaltet" : "ausgeschaltet"), LogCategory::system);
}

std::string View(const mainModel& m, const DashboardServices& services) {
    // One copy serves the whole screen, so a change made meanwhile cannot mix old and new values
    // in one drawing.
    const Config c = services.settings.read();
    Style banner;
    banner.bold = true;
    banner.foreground = 86;
    banner.border = Border::doubleLine;
    banner.borderColor = 86;
    banner.padLeft = banner.padRight = 2;
    banner.width = 76;
    banner.align = Align::center;
    std::string screen = "\n" + banner.render("QUORVA P2P ENGINE (TUI)\nDateien, Sprache und Bildschirm direkt von Peer zu Peer\n"
                                              "© 2026 Quorva-Team · Alle Rechte vorbehalten") + "\n\n";
    const char* labels[] = {"Status", "Peers", "Logs", "Settings"};
    std::vector<std::string> tabs;
    for (int i = 0; i < 4; ++i) {
        Style tab;
        tab.padLeft = tab.padRight = 2;
        if (i == m.activeTab) {
            tab.bold = true;
            tab.foreground = 0;
            tab.background = 86;
        } else {
            tab.foreground = 86;
            tab.background = 236;
        }
        tabs.push_back(tab.render(labels[i]));
    }
    screen += joinHorizontal(tabs) + "\n";
    // Indexed by activeTab like the labels above, so a further tab needs an entry in both, a case
    // below and a new modulus in browseKey.
    static constexpr int borderColors[] = {33, 99, 243, 221};
    Style box;
    box.border = Border::rounded;
    box.borderColor = borderColors[m.activeTab];
    box.padLeft = box.padRight = 1;
    box.width = 76;
    std::string content;
    switch (m.activeTab) {
        case 0: content = statusText(m, c); break;
        // Without a clock the time is 0, and contactAge then reports peers with a present-day
        // lastSeen as just seen.
        case 1: content = peersText(m, services.now ? services.now() : 0); break;
        case 2: content = logsText(m); break;
        default: content = settingsText(m, c); break;
    }
    screen += box.render(content) + "\n\n";
    if (m.inputMode) screen += std::string("  ") + boldYellow + "[Enter] Speichern   [Esc] Abbrechen" + reset;
    else screen += std::string("  ") + grey + "[Tab] Navigation • [s] Einstellungen • [c] Logs leeren • [q] Beenden" + reset;
    return screen + "\n";
}

ProgramParts<mainModel> dashboardParts(DashboardServices& services) {
    // Both functions hold the services by reference, so these must outlive the program loop. The
    // model is moved into Update and is filled again from the result before the command goes back.
    return {[&services](mainModel& model, const Msg& msg) {
                auto [next, command] = Update(std::move(model), msg, services);
                model = std::move(next);
                return command;
            },
            [&services](const mainModel& model) { return View(model, services); }};
}

}  // namespace quorva::tui
