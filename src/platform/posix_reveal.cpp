// Linux desktops: the freedesktop FileManager1 "ShowItems" call over D-Bus
// selects the file; without it, the containing folder opens with xdg-open.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/percent_encoding.h"
#include "platform/platform.h"

extern char** environ;

namespace quorva::platform {
namespace {

// Runs the program (found on PATH) with the arguments, no shell between;
// fails unless it ran and ended with status 0.
Status runAndWait(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The helper must not draw on the dashboard's terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return Error{"exec: \"" + args[0] + "\": " + std::strerror(rc)};
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return Error{std::string("wait: ") + std::strerror(errno)};
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status)) return Error{args[0] + ": exit status " + std::to_string(WEXITSTATUS(status))};
    return Error{args[0] + ": durch Signal beendet"};
}

std::string fileUri(const std::filesystem::path& path) { return "file://" + percentEncode(path.string(), "/-_.~"); }

}  // namespace

Status revealInFileExplorer(const std::filesystem::path& file) {
    auto clean = file.lexically_normal();
    auto shown = runAndWait({"gdbus", "call", "--session", "--timeout", "5", "--dest", "org.freedesktop.FileManager1",
                             "--object-path", "/org/freedesktop/FileManager1", "--method",
                             "org.freedesktop.FileManager1.ShowItems", "['" + fileUri(clean) + "']", ""});
    if (shown.ok()) return {};
    auto opened = runAndWait({"xdg-open", clean.parent_path().string()});
    if (opened.ok()) return {};
    return Error{"kein Dateimanager verfügbar (" + shown.message() + "; " + opened.message() + ")"};
}

}  // namespace quorva::platform
