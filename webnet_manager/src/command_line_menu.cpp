/*
 * Maps command names to factory functions and hands out command objects through a process-wide
 * singleton. acquire calls the factory for a known name. release gives an object back through its
 * own release and nulls the caller's pointer.
 */
#include "command_line_menu.h"

CommandLineMenu::CommandLineMenu()
    : menu_{{"client_kickout", &ClientKickoutCommandLine::acquire},
            {"client_control", &ClientControlCommandLine::acquire},
            {"client_prepare", &ClientPrepareCommandLine::acquire},
            {"command_help", &CommandHelpCommandLine::acquire}} {}

CommandLineMenu& CommandLineMenu::instance() { return Pivrel::Singleton<CommandLineMenu>::instance(); }

CommandLineBase* CommandLineMenu::acquire(const std::string& name) const {
    auto found = menu_.find(name);
    // An unknown name yields null; the factory's result is returned as it is.
    return found != menu_.end() ? found->second() : nullptr;
}

void CommandLineMenu::release(CommandLineBase*& command) const {
    if (command != nullptr) {
        command->release();
        // Nulling through the reference means a later release or clear of the same pointer does
        // nothing.
        command = nullptr;
    }
}
