// What the program reports as stored stays stored: its own files, found
// damaged, are kept aside and shown instead of replaced; a received file is
// stored once even when a crash came between storing it and answering, so
// the sender's resend finds it. Real engines on loopback, real files.
#include <gtest/gtest.h>
#include <httplib.h>

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "peer/partial_files.h"
#include "peer/partial_store.h"
#include "platform/hash.h"
#include "store/history.h"
#include "support/test_support.h"
#include "support/two_engines.h"

namespace quorva {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::TempDir;

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

int linesContaining(Engine& engine, const std::string& text) {
    int n = 0;
    for (const auto& line : engine.log().lines()) n += line.find(text) != std::string::npos;
    return n;
}

// ---- damaged files of our own -------------------------------------------

class DamagedOwnFiles : public ::testing::Test {
protected:
    fs::path folder() const { return home.path() / "Downloads" / "Folvet"; }

    Engine& start() {
        engine.reset();
        engine = std::make_unique<Engine>(test::testEngineOptions(home.path()));
        auto error = engine->start();
        EXPECT_FALSE(error) << error->message;
        return *engine;
    }
    std::string get(const std::string& path) {
        httplib::Client c("127.0.0.1", engine->httpPort());
        return test::checked(c.Get(path)).body;
    }

    TempDir home;
    std::unique_ptr<Engine> engine;
};

HistoryItem entry(const std::string& id) {
    HistoryItem item;
    item.ID = id;
    item.Type = "file";
    item.DeviceName = "Anna";
    item.FileName = id + ".bin";
    item.Size = 3;
    item.Timestamp = 1700000000;
    item.AppName = "Clipboard";
    return item;
}

const std::string deviceOne = "0000000e-1111-4111-8111-111111111111", deviceTwo = "0000000f-2222-4222-8222-222222222222";

std::string pinnedDevice(const std::string& uuid, char keyDigit) {
    return R"({"uuid":")" + uuid + R"(","name":"Gerät )" + uuid + R"(","publicKey":")" + std::string(64, keyDigit) +
           R"(","endpoint":"127.0.0.1:1","verified":true,"autoAccept":true,"lastSeen":1})";
}

// Each damage of each file: the engine starts, the damaged bytes are kept
// under a new name beside an older kept copy (which stays as it was), one
// log line and the status tell of it until it is read, and what could be
// read of the file is still there.
TEST_F(DamagedOwnFiles, AreKeptAsideToldAndWhatIsReadableStays) {
    enum class Damage { cut, empty, garbage };
    enum class Which { history, pins, id };
    struct Case {
        Which which;
        Damage damage;
    } cases[] = {
        {Which::history, Damage::cut}, {Which::history, Damage::empty}, {Which::history, Damage::garbage},
        {Which::pins, Damage::cut},    {Which::pins, Damage::empty},    {Which::pins, Damage::garbage},
        {Which::id, Damage::cut},      {Which::id, Damage::empty},      {Which::id, Damage::garbage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "file " << static_cast<int>(c.which) << ", damage "
                                        << static_cast<int>(c.damage));
        home = TempDir();
        start();
        const std::string uuid = engine->deviceUUID();
        engine.reset();
        const char* names[] = {".history.json", ".trusted_devices.json", ".device_uuid"};
        const fs::path file = folder() / names[static_cast<int>(c.which)];
        // Two records, so a cut in the second leaves the first whole.
        if (c.which == Which::history) test::writeFile(file, historyFileJson(std::vector{entry("eins"), entry("zwei")}));
        if (c.which == Which::pins)
            test::writeFile(file, "[" + pinnedDevice(deviceOne, 'a') + "," + pinnedDevice(deviceTwo, 'b') + "]");
        std::string whole = test::readFile(file);
        std::string damaged = c.damage == Damage::cut     ? whole.substr(0, whole.size() * 3 / 4)
                              : c.damage == Damage::empty ? std::string()
                                                          : std::string("\x01\xff{kaputt", 9);
        test::writeFile(file, damaged);
        fs::path older = file;
        older += ".defekt";
        test::writeFile(older, "ältere Kopie");

        start();
        fs::path kept = file;
        kept += ".defekt.1";
        EXPECT_EQ(test::readFile(older), "ältere Kopie");
        EXPECT_EQ(test::readFile(kept), damaged);
        EXPECT_EQ(linesContaining(*engine, std::string(names[static_cast<int>(c.which)]) + " ist beschädigt"), 1);
        std::string status = get("/api/status");
        EXPECT_NE(status.find(R"("keptAs":")" + kept.filename().string() + "\""), std::string::npos) << status;

        bool cut = c.damage == Damage::cut;
        if (c.which == Which::history) {
            auto list = engine->history().list();
            ASSERT_TRUE(list);
            EXPECT_EQ(list->size(), cut ? 1u : 0u);
        }
        if (c.which == Which::pins) {
            std::string devices = get("/api/devices");
            EXPECT_EQ(devices.find(deviceOne) != std::string::npos, cut) << devices;
            EXPECT_EQ(devices.find(deviceTwo), std::string::npos) << devices;
        }
        // The certificate still names the device: it stays itself.
        if (c.which == Which::id) {
            EXPECT_EQ(engine->deviceUUID(), uuid);
        }

        httplib::Client client("127.0.0.1", engine->httpPort());
        EXPECT_EQ(test::checked(client.Post("/api/damaged-files/read")).status, 200);
        EXPECT_EQ(get("/api/status").find("DamagedFiles"), std::string::npos);
        engine.reset();
    }
}

TEST_F(DamagedOwnFiles, IdWithoutItsKeyBecomesANewIdentityAndSaysSo) {
    start();
    const std::string uuid = engine->deviceUUID();
    engine.reset();
    fs::remove(folder() / ".device_key.pem");
    test::writeFile(folder() / ".device_uuid", uuid.substr(0, 18));  // cut by a crash
    start();
    EXPECT_NE(engine->deviceUUID(), uuid);
    EXPECT_EQ(engine->deviceUUID().size(), 36u);
    EXPECT_EQ(test::readFile(folder() / ".device_uuid"), engine->deviceUUID());
    EXPECT_EQ(test::readFile(folder() / ".device_uuid.defekt"), uuid.substr(0, 18));
    EXPECT_EQ(linesContaining(*engine, "eine neue Geräte-ID " + engine->deviceUUID() + " wurde erzeugt"), 1);
}

// A pins file cut by a crash: the devices it still holds stay pinned, so
// another key under a pinned device's id is refused as before.
class DamagedPins : public test::TwoEngines {
protected:
    void tuneBoth(EngineOptions& options) override { options.tlsHandshakeTimeout = 2s; }
};

TEST_F(DamagedPins, ACutListStillRefusesAnotherKeyForAPinnedDevice) {
    auto sendTo = [&](const std::string& endpoint) {
        httplib::Client client("127.0.0.1", a->httpPort());
        client.set_read_timeout(30, 0);
        httplib::MultipartFormDataItems items = {{"file", "x", "x.txt", "application/octet-stream"},
                                                 {"endpoint", endpoint, "", ""},
                                                 {"targetName", "Bea", "", ""}};
        return client.Post("/api/send", items);
    };
    auto pending = std::async(std::launch::async, [&] { return sendTo(endpointB); });
    decide(test::awaitEvent(*eventsB, "file_request", 0, 10s), "/api/accept");
    EXPECT_EQ(test::checked(pending.get()).status, 200);

    // A restarts with its list cut inside a second device after B's.
    auto options = a->options();
    auto pins = a->downloadsDir() / ".trusted_devices.json";
    a.reset();
    std::string list = test::readFile(pins);
    ASSERT_NE(list.find(b->deviceUUID()), std::string::npos);
    list = list.substr(0, list.size() - 1) + "," + pinnedDevice(deviceTwo, 'b') + "]";
    test::writeFile(pins, list.substr(0, list.size() - 40));
    a = std::make_unique<Engine>(options);
    ASSERT_FALSE(a->start());
    EXPECT_EQ(linesContaining(*a, ".trusted_devices.json ist beschädigt"), 1);

    // C claims to be B, with a key of its own.
    TempDir homeC;
    auto optionsC = test::testEngineOptions(homeC.path());
    optionsC.tlsHandshakeTimeout = 2s;
    auto first = std::make_unique<Engine>(optionsC);
    ASSERT_FALSE(first->start());
    auto folderC = first->downloadsDir();
    first.reset();
    test::writeFile(folderC / ".device_uuid", b->deviceUUID());
    Engine c(optionsC);
    ASSERT_FALSE(c.start());
    auto res = test::checked(sendTo("127.0.0.1:" + std::to_string(c.peerListener().port())));
    EXPECT_EQ(res.status, 409) << res.body;
    EXPECT_NE(res.body.find(R"("reason":"key_conflict")"), std::string::npos) << res.body;
    EXPECT_EQ(linesContaining(*a, "sind zwei Schlüssel bekannt"), 1);
}

// ---- the window between storing and answering --------------------------

class StoreOnce : public test::TwoEngines {
protected:
    void tuneBoth(EngineOptions& options) override { options.approvalLimits.announcementBurst = 1e6; }

    httplib::Result send(const std::string& content, const std::string& name) {
        httplib::Client c("127.0.0.1", a->httpPort());
        c.set_read_timeout(120, 0);
        c.set_write_timeout(120, 0);
        httplib::MultipartFormDataItems items = {{"endpoint", endpointB, "", ""},
                                                 {"targetName", "Bea", "", ""},
                                                 {"file", content, name, "application/octet-stream"}};
        return c.Post("/api/send", items);
    }
    // Sends and accepts request `nth` on B; the sender's answer.
    httplib::Response sendAccepted(const std::string& content, const std::string& name, std::size_t nth) {
        auto pending = std::async(std::launch::async, [&] { return send(content, name); });
        auto request = test::awaitEvent(*eventsB, "file_request", nth, 20s);
        EXPECT_FALSE(request.empty());
        decide(request, "/api/accept");
        return test::checked(pending.get());
    }
};

// What a kill -9 leaves in each window of storing, then the resend: one
// file under the name, with its bytes, no "(1)" copy and no partial file.
TEST_F(StoreOnce, AResendAfterACrashStoresNoSecondCopy) {
    constexpr std::size_t streamed = 40 << 20;  // just too large for one packet
    enum class Left { storedWithoutAnswer, wholePartialFile, otherFileUnderTheName };
    struct Case {
        std::string name;
        std::size_t size;
        Left left;
        std::vector<std::string> expected;
    } cases[] = {
        {"klein.bin", 100 << 10, Left::storedWithoutAnswer, {"klein.bin"}},
        {"anders.bin", 100 << 10, Left::otherFileUnderTheName, {"anders (1).bin", "anders.bin"}},
        {"gross.bin", streamed, Left::storedWithoutAnswer, {"gross.bin"}},
        {"teil.bin", streamed, Left::wholePartialFile, {"teil.bin"}},
    };
    std::size_t nth = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = b->downloadsDir();
        std::string content(c.size, '\0');
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 12));
        content += c.name;  // no two cases hold the same bytes
        if (c.left == Left::storedWithoutAnswer) test::writeFile(dir / c.name, content);
        if (c.left == Left::otherFileUnderTheName) test::writeFile(dir / c.name, "etwas anderes");
        if (c.left == Left::wholePartialFile)
            test::writeFile(partialPathOf(dir, a->deviceUUID(), c.name, content.size()), content);
        b->history().deleteAll();

        auto res = sendAccepted(content, c.name, nth++);
        EXPECT_EQ(res.status, 200) << res.body;
        std::vector<std::string> stored;
        for (const auto& name : namesIn(dir))
            if (name[0] != '.') stored.push_back(name);
        EXPECT_EQ(stored, c.expected);
        const bool other = c.left == Left::otherFileUnderTheName;
        const std::string storedAs = other ? "anders (1).bin" : c.name;
        EXPECT_TRUE(test::readFile(dir / storedAs) == content);
        if (other) {
            EXPECT_EQ(test::readFile(dir / c.name), "etwas anderes");
        }
        for (const auto& name : namesIn(dir)) EXPECT_FALSE(isPartialFileName(name)) << name;
        auto history = test::checked(b->history().list());
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(history[0].FileName, storedAs);
        if (c.left == Left::wholePartialFile) {
            EXPECT_EQ(linesContaining(*b, "bei Byte " + std::to_string(content.size())), 1);
        }
        for (const auto& name : stored) fs::remove(dir / name);
    }
}

// Every kind of file written once, for the write-order check that runs this
// test under strace (write_order_test.sh): settings, history, pins, key,
// certificate and device id of B, a file in one packet and a streamed one.
TEST_F(StoreOnce, EveryKindOfFileIsWritten) {
    httplib::Client c("127.0.0.1", b->httpPort());
    auto changed = c.Post("/api/settings", R"({"PeerName":"Bea","GroupID":"Team","Port":)" +
                                               std::to_string(b->settings().read().Port) + R"(,"DiscoveryURL":""})",
                          "application/json");
    EXPECT_EQ(test::checked(std::move(changed)).status, 200);
    std::string small(100 << 10, 'k'), large((40 << 20) + 1, 's');
    EXPECT_EQ(sendAccepted(small, "klein.bin", 0).status, 200);
    EXPECT_EQ(sendAccepted(large, "gross.bin", 1).status, 200);
    const fs::path dir = b->downloadsDir();
    for (const char* name : {".settings.json", ".history.json", ".trusted_devices.json", ".device_key.pem",
                             ".device_cert.pem", ".device_uuid", "klein.bin", "gross.bin"})
        EXPECT_TRUE(fs::exists(dir / name)) << name;
}

// ---- a disk that fills up during a stream -------------------------------

// B's home is a small tmpfs in a mount namespace of this test process; B is
// told there is space enough, so the offer is taken and the disk fills up
// while the file arrives.
class DiskFull : public StoreOnce {
protected:
    void SetUp() override {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mountHome("size=16m", 0) != 0)
            GTEST_SKIP() << "kein eigener Mount-Namensraum: " << std::strerror(errno);
        mounted = true;
        tuneB = [](EngineOptions& o) {
            o.freeSpace = [](const fs::path&) { return std::optional<std::uint64_t>(std::uint64_t(1) << 30); };
        };
        StoreOnce::SetUp();
    }
    void TearDown() override {
        StoreOnce::TearDown();
        if (mounted) ::umount2(homeB.path().c_str(), MNT_DETACH);
    }
    int mountHome(const char* options, unsigned long flags) {
        return ::mount("none", homeB.path().c_str(), "tmpfs", flags, options);
    }
    bool mounted = false;
};

TEST_F(DiskFull, TheReceiverIsToldAndTheRetryResumes) {
    std::string large((40 << 20) + 1, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + (i >> 16));
    auto first = sendAccepted(large, "voll.bin", 0);
    EXPECT_NE(first.status, 200) << first.body;
    std::string failed = test::awaitEvent(*eventsB, "transfer_failed", 0, 20s);
    EXPECT_NE(failed.find(R"("partialKept":true)"), std::string::npos) << failed;
    std::uintmax_t kept = 0;
    for (const auto& name : namesIn(b->downloadsDir()))
        if (isPartialFileName(name)) kept = fs::file_size(b->downloadsDir() / name);
    EXPECT_GT(kept, 0u);

    ASSERT_EQ(mountHome("size=128m", MS_REMOUNT), 0) << std::strerror(errno);
    auto second = sendAccepted(large, "voll.bin", 1);
    EXPECT_EQ(second.status, 200) << second.body;
    EXPECT_TRUE(test::readFile(b->downloadsDir() / "voll.bin") == large);
    EXPECT_EQ(linesContaining(*b, "Setze Übertragung von 'voll.bin' bei Byte " + std::to_string(kept)), 1);
}

}  // namespace
}  // namespace quorva
