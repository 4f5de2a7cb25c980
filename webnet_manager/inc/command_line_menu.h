#ifndef WEBNET_MANAGER_COMMAND_LINE_MENU_H
#define WEBNET_MANAGER_COMMAND_LINE_MENU_H

// The HTTP commands by name. Built before main and only read afterwards, so
// any thread may use it without a lock.

#include <map>
#include <string>

#include "command_line.h"
#include "utility/uncopy.h"

class CommandLineMenu : private Pivrel::Uncopy {
public:
    typedef CommandLineBase* (*acquire_function_t)();

    CommandLineMenu();
    static CommandLineMenu& instance();

    // A command object of that name (exact match); null for an unknown name
    // or when none can be made.
    CommandLineBase* acquire(const std::string& name) const;
    // Hands the object back to its pool and nulls the pointer.
    void release(CommandLineBase*& command) const;

private:
    std::map<std::string, acquire_function_t> menu_;
};

#endif
