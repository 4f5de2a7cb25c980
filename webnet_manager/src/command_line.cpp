/*
 * Declares named parameters for each controller-management command, fills them from name=value
 * tokens or from a JSON document, runs the command against the manager and leaves a JSON reply in
 * result_. Each command's constructor declares its parameter names from a comma-separated list,
 * and the help table reuses those same lists. A command's reply stays COMMAND_REPLY_INVALID until
 * do_work calls finish or builds the help text. Pooled commands are cleared on release, so their
 * values, reply and manager do not carry over to the next acquire, while their declared names do.
 */
#include "command_line.h"

#include <list>

#include "config/json.h"
#include "string/splitter.h"
#include "utility/uncopy.h"
#include "webnet_manager_impl.h"

const char* const COMMAND_REPLY_OK = R"({"version":"1.0.0","result":true,"code":1000,"message":"ok"})";
const char* const COMMAND_REPLY_INVALID =
    R"({"version":"1.0.0","result":false,"code":1001,"message":"invalid command line"})";

namespace {

const char* const REPLY_KICKOUT_FAILED =
    R"({"version":"1.0.0","result":false,"code":1002,"message":"kickout client failed"})";
const char* const REPLY_CONTROL_FAILED =
    R"({"version":"1.0.0","result":false,"code":1002,"message":"control client failed"})";
const char* const REPLY_PREPARE_FAILED =
    R"({"version":"1.0.0","result":false,"code":1002,"message":"prepare client failed"})";
const char* const HELP_OPENING =
    R"({"version":"1.0.0","result":true,"code":1000,"message":"ok","command_line":[)";

const char* const KICKOUT_PARAMETERS = "online_key";
const char* const CONTROL_PARAMETERS =
    "online_key, audio, video, cursor, control, microphone, clip_client_to_server, clip_server_to_client";

// Each row pairs a command name with its comma-separated parameter names; the help reply lists the
// rows in this order.
const char* const HELP_TABLE[][2] = {
    {"client_kickout", KICKOUT_PARAMETERS},
    {"client_control", CONTROL_PARAMETERS},
    {"client_prepare", CONTROL_PARAMETERS},
    {"command_help", ""},
};

// A name that is already declared is dropped, since add_param does not replace an existing entry.
void declare(CommandLineBase& command, const char* names) {
    std::list<std::string> pieces;
    Pivrel::pivrel_split_piece(names, ",", true, true, pieces);
    for (const std::string& name : pieces) {
        command.add_param(name);
    }
}

// A member's value: a scalar's text, or an array's scalar elements.
bool read_json_member(Pivrel::Json& json, const std::string& name, Parameters& parameter) {
    Pivrel::json_value_t::v_t kind;
    if (!json.get_element_type(name.c_str(), kind)) {
        return true;  // not given
    }
    // An object member makes set_json fail as a whole.
    if (kind == Pivrel::json_value_t::OBJECT) {
        return false;
    }
    if (kind == Pivrel::json_value_t::ARRAY) {
        std::list<std::string> values;
        if (json.get_element(name.c_str(), values)) {
            parameter.add_value(values);
        }
        return true;  // an array holding arrays or objects adds nothing
    }
    std::string text;
    if (json.get_element(name.c_str(), text)) {
        parameter.set_value(text);
    }
    return true;
}

template <typename Command>
class CommandLinePool : public Pivrel::ObjectPool<Command, Pivrel::UnixMutexLocker<true>> {
public:
    CommandLinePool()
        : Pivrel::ObjectPool<Command, Pivrel::UnixMutexLocker<true>>("command line pool",
                                                                     "command line pool lock") {}
};

template <typename Command>
CommandLinePool<Command>& pool() {
    return Pivrel::Singleton<CommandLinePool<Command>>::instance();
}

}  // namespace

// ---- CommandLineBase -----------------------------------------------------------

CommandLineBase::CommandLineBase() : result_(COMMAND_REPLY_INVALID) {}

// Only the first '=' splits the token: "a=b=c" sets a to "b=c". A token with no '=' names the
// whole token and sets an empty value. "=1" has an empty name, which get_param rejects.
bool CommandLineBase::set_param(const std::string& token) {
    const size_t equals = token.find('=');
    Parameters* parameter = get_param(token.substr(0, equals));
    if (parameter == nullptr) {
        return false;
    }
    parameter->set_value(equals == std::string::npos ? std::string() : token.substr(equals + 1));
    return true;
}

// Only declared names are looked up, so other members are ignored. When an object member fails the
// parse, members read before it keep their values.
bool CommandLineBase::set_json(const std::string& text) {
    Pivrel::Json json;
    if (!json.set_document(text.c_str())) {
        return false;
    }
    for (auto& entry : params_) {
        if (!read_json_member(json, entry.first, entry.second)) {
            return false;
        }
    }
    return true;
}

// Returns false for a duplicate name and leaves the existing entry as it was.
bool CommandLineBase::add_param(const std::string& name) {
    return params_.emplace(name, Parameters(name)).second;
}

Parameters* CommandLineBase::get_param(const std::string& name) {
    if (name.empty()) {
        return nullptr;
    }
    auto found = params_.find(name);
    return found != params_.end() ? &found->second : nullptr;
}

// Empties the values but keeps the declared names, so a pooled command can be reused without
// declaring them again.
void CommandLineBase::clear() {
    for (auto& entry : params_) {
        entry.second.clear();
    }
    result_ = COMMAND_REPLY_INVALID;
    manager_ = nullptr;
}

void CommandLineBase::read_switches(online_switch_t& switches) const {
    // A switch counts as found only when it is declared and its first value reads as a boolean.
    read_permissions(switches, [this](const char* name, bool& value) {
        auto found = params_.find(name);
        return found != params_.end() && found->second.get_first_value(value);
    });
}

// On failure the reply becomes the caller's command-specific failure text rather than the
// invalid-command reply.
bool CommandLineBase::finish(bool done, const char* failure) {
    result_ = done ? COMMAND_REPLY_OK : failure;
    return done;
}

// ---- pooling ----------------------------------------------------------------

template <typename Derived>
CommandLineBase* PooledCommandLine<Derived>::acquire() {
    return pool<Derived>().acquire();
}

template <typename Derived>
void PooledCommandLine<Derived>::release(Derived* command) {
    pool<Derived>().release(command);
}

// Clearing before the command goes back to the pool means the next acquirer sees no stale values
// or manager.
template <typename Derived>
void PooledCommandLine<Derived>::release() {
    clear();
    release(static_cast<Derived*>(this));
}

// Explicit instantiations, so these templates defined here exist for each of the four commands.
template class PooledCommandLine<ClientKickoutCommandLine>;
template class PooledCommandLine<ClientControlCommandLine>;
template class PooledCommandLine<ClientPrepareCommandLine>;
template class PooledCommandLine<CommandHelpCommandLine>;

// ---- the commands -------------------------------------------------------------

ClientKickoutCommandLine::ClientKickoutCommandLine() { declare(*this, KICKOUT_PARAMETERS); }

bool ClientKickoutCommandLine::do_work() {
    // at() finds online_key because the constructor declared it. A null manager gives the failure
    // reply.
    std::list<std::string> keys = params_.at("online_key").get_all_values();
    return finish(manager_ != nullptr && manager_->kickout_controllers(keys), REPLY_KICKOUT_FAILED);
}

ClientControlCommandLine::ClientControlCommandLine() { declare(*this, CONTROL_PARAMETERS); }

bool ClientControlCommandLine::do_work() {
    online_switch_t switches;
    read_switches(switches);
    std::list<std::string> keys = params_.at("online_key").get_all_values();
    return finish(manager_ != nullptr && manager_->control_controllers(keys, switches), REPLY_CONTROL_FAILED);
}

ClientPrepareCommandLine::ClientPrepareCommandLine() { declare(*this, CONTROL_PARAMETERS); }

bool ClientPrepareCommandLine::do_work() {
    online_switch_t switches;
    read_switches(switches);
    const std::list<std::string>& keys = params_.at("online_key").get_all_values();
    return finish(manager_ != nullptr && manager_->prepare_controllers(keys, switches), REPLY_PREPARE_FAILED);
}

// The reply is HELP_OPENING, then one object per table row, then "]}" to close the array and the
// outer object.
bool CommandHelpCommandLine::do_work() {
    result_ = HELP_OPENING;
    package_command_line(HELP_TABLE, sizeof(HELP_TABLE) / sizeof(HELP_TABLE[0]), result_);
    result_ += "]}";
    return true;
}

// The row {"client_kickout","online_key"} becomes
// {"command":"client_kickout","parameters":["online_key"]}, and rows are joined by commas. Names
// are copied without escaping.
void package_command_line(const char* const (*table)[2], size_t rows, std::string& output) {
    for (size_t row = 0; row < rows; ++row) {
        if (row > 0) {
            output += ",";
        }
        output += R"({"command":")";
        output += table[row][0];
        output += R"(","parameters":[)";
        std::list<std::string> names;
        Pivrel::pivrel_split_piece(table[row][1], ",", true, true, names);
        bool first = true;
        for (const std::string& name : names) {
            output += first ? "\"" : ",\"";
            output += name;
            output += "\"";
            first = false;
        }
        output += "]}";
    }
}
