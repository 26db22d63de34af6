// The model/update/view loop: keys from the console and messages from other
// tasks arrive through one queue; each goes through Update, and the screen
// is drawn anew from View after every update.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "core/activity_log.h"
#include "core/message_queue.h"
#include "discovery/discovery_client.h"
#include "platform/console.h"

namespace quorva::tui {

struct KeyMsg {
    std::string key;
};
struct QuitMsg {};
using Msg = std::variant<KeyMsg, logMsg, peersMsg, QuitMsg>;

enum class Command { none, quit };

template <typename Model>
struct ProgramParts {
    std::function<Command(Model&, const Msg&)> update;
    std::function<std::string(const Model&)> view;
};

class Program {
public:
    // Other tasks post here without ever waiting on the update step.
    std::shared_ptr<MessageQueue<Msg>> queue() const { return queue_; }
    void post(Msg msg) { queue_->post(std::move(msg)); }

    // Runs on the calling thread until Update asks to quit, or fails when
    // the console cannot be used.
    template <typename Model>
    Status run(Model model, const ProgramParts<Model>& parts);

private:
    Status start();
    void draw(const std::string& screen);
    void finish();

    std::shared_ptr<MessageQueue<Msg>> queue_ = std::make_shared<MessageQueue<Msg>>();
    std::unique_ptr<platform::Console> console_;
    std::thread reader_;
    std::atomic<bool> stopping_{false};
};

template <typename Model>
Status Program::run(Model model, const ProgramParts<Model>& parts) {
    if (Status started = start(); !started.ok()) return started;
    draw(parts.view(model));
    while (auto msg = queue_->next()) {
        if (std::holds_alternative<QuitMsg>(*msg)) break;
        if (parts.update(model, *msg) == Command::quit) break;
        draw(parts.view(model));
    }
    finish();
    return {};
}

}  // namespace quorva::tui
