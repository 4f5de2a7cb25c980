/*
 * Splits the command text with the separator set "?&" and asks the menu singleton for a command
 * object named by the first token. Each later token is passed to the command as a parameter, and
 * any JSON text is passed to it too; the command is then bound to the manager. execute and
 * get_result act on that command, and the command is given back to the menu on the next set_param
 * and on destruction.
 */
#include "command_line_invoker.h"

#include <list>

#include "command_line_menu.h"
#include "string/splitter.h"

CommandLineInvoker::CommandLineInvoker(WebnetManagerImpl* manager)
    : manager_(manager), result_(COMMAND_REPLY_INVALID) {}

CommandLineInvoker::~CommandLineInvoker() { clear(); }

bool CommandLineInvoker::set_param(const std::string& command_text, const std::string& json_text) {
    // Gives back the command from an earlier call, so each call starts without one.
    clear();
    std::list<std::string> tokens;
    Pivrel::pivrel_split_piece(command_text, "?&", true, true, tokens);
    if (tokens.empty()) {
        return false;
    }
    // An unknown name leaves command_ null, so execute fails and get_result returns result_.
    command_ = CommandLineMenu::instance().acquire(tokens.front());
    if (command_ == nullptr) {
        return false;
    }
    tokens.pop_front();
    for (const std::string& token : tokens) {
        if (!command_->set_param(token)) {
            return false;
        }
    }
    if (!json_text.empty() && !command_->set_json(json_text)) {
        return false;
    }
    command_->set_webnet_manager(manager_);
    return true;
}

bool CommandLineInvoker::execute() { return command_ != nullptr && command_->execute(); }

const std::string& CommandLineInvoker::get_result() const {
    // Without a command, the result is result_, which is COMMAND_REPLY_INVALID from construction.
    return command_ != nullptr ? command_->get_result() : result_;
}

void CommandLineInvoker::clear() { CommandLineMenu::instance().release(command_); }
