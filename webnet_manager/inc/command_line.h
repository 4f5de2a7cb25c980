#ifndef WEBNET_MANAGER_COMMAND_LINE_H
#define WEBNET_MANAGER_COMMAND_LINE_H

// The commands of the HTTP command interface. A command declares its
// parameters, takes their values from the request and writes its JSON reply.
// Command objects come from one pool per class and go back to it, cleared,
// after each request.

#include <cstddef>
#include <map>
#include <string>

#include "parameters.h"
#include "webnet_connection.h"

class WebnetManagerImpl;

// The reply bodies.
extern const char* const COMMAND_REPLY_OK;
extern const char* const COMMAND_REPLY_INVALID;

class CommandLineBase {
public:
    CommandLineBase();
    virtual ~CommandLineBase() = default;
    CommandLineBase(const CommandLineBase&) = delete;
    CommandLineBase& operator=(const CommandLineBase&) = delete;

    // Clears the object and hands it back to its pool.
    virtual void release() = 0;
    // Runs the command and writes its reply; true when it was carried out.
    virtual bool do_work() = 0;

    // One "name=value" token; false for an empty or undeclared name.
    bool set_param(const std::string& token);
    // The members of a JSON object that name declared parameters; false
    // when the text does not parse or such a member is an object.
    bool set_json(const std::string& text);
    // Declares a parameter; false when it already is.
    bool add_param(const std::string& name);
    // Null for a name that is not declared.
    Parameters* get_param(const std::string& name);
    void set_webnet_manager(WebnetManagerImpl* manager) { manager_ = manager; }
    bool execute() { return do_work(); }
    const std::string& get_result() const { return result_; }
    // Empties every parameter's values and resets the reply.
    void clear();

protected:
    // The switches of "client_control" and "client_prepare": each one the
    // command was given as "true" or "false" is 1 or 0, the others stay 2.
    void read_switches(online_switch_t& switches) const;
    // The reply: "ok" when done, else the command's failure reply.
    bool finish(bool done, const char* failure);

    WebnetManagerImpl* manager_ = nullptr;  // not owned
    std::map<std::string, Parameters> params_;
    std::string result_;
};

// Pooling shared by the commands: Derived objects come from and go back to
// a process-wide pool of their own.
template <typename Derived>
class PooledCommandLine : public CommandLineBase {
public:
    // An object from the pool, or a new one; null when none can be made.
    static CommandLineBase* acquire();
    static void release(Derived* command);
    void release() override;
};

class ClientKickoutCommandLine : public PooledCommandLine<ClientKickoutCommandLine> {
public:
    ClientKickoutCommandLine();
    bool do_work() override;
};

class ClientControlCommandLine : public PooledCommandLine<ClientControlCommandLine> {
public:
    ClientControlCommandLine();
    bool do_work() override;
};

class ClientPrepareCommandLine : public PooledCommandLine<ClientPrepareCommandLine> {
public:
    ClientPrepareCommandLine();
    bool do_work() override;
};

class CommandHelpCommandLine : public PooledCommandLine<CommandHelpCommandLine> {
public:
    bool do_work() override;
};

// Appends one JSON object per row of {command name, comma-separated
// parameter names}, separated by ",".
void package_command_line(const char* const (*table)[2], size_t rows, std::string& output);

#endif
