#ifndef WEBNET_MANAGER_COMMAND_LINE_INVOKER_H
#define WEBNET_MANAGER_COMMAND_LINE_INVOKER_H

// One HTTP command request: parses the command text (and a JSON body) into
// a command object, runs it and gives its reply. One per request, on the
// thread that serves it.

#include <string>

#include "command_line.h"
#include "utility/uncopy.h"

class WebnetManagerImpl;

class CommandLineInvoker : private Pivrel::Uncopy {
public:
    explicit CommandLineInvoker(WebnetManagerImpl* manager);
    ~CommandLineInvoker();

    // "name?param=value&param=value..." (names and values undecoded) and a
    // JSON object's text (may be empty). False for an unknown command, an
    // undeclared or nameless parameter or a JSON text the command refuses.
    bool set_param(const std::string& command_text, const std::string& json_text);
    // False without a command; else whether the command was carried out.
    bool execute();
    // The command's reply, or "invalid command line" without a command.
    const std::string& get_result() const;
    // Hands the command back to its pool.
    void clear();

private:
    WebnetManagerImpl* manager_;  // not owned
    CommandLineBase* command_ = nullptr;
    std::string result_;
};

#endif
