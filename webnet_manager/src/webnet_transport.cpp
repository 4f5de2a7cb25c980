// The transports' callbacks. Connections are accepted while the manager
// runs; the session protocol's messages are dispatched from the receive
// callbacks (raw TCP and WebSocket on the transport's thread, ENet through
// the UDP-receive queue).

#include <cstring>

#include "process_exit.h"
#include "webnet_log.h"
#include "webnet_manager_impl.h"

namespace {

const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// An accept failure the listener cannot go on from ends the process; one it
// retries (lack of descriptors or memory, an error of that connection alone)
// is a warning. Any other transport error is logged and left to the transport.
void report_error(PIVREL_LOG_LEVEL level, const char* who, const char* what, int code) {
    if (std::strcmp(text_or_empty(who), "listener") == 0 && std::strcmp(text_or_empty(what), "accept") == 0) {
        if (!BoostWeb::accept_error_is_recoverable(code)) {
            process_exit::terminate(-1, true);
            return;
        }
        level = WAR_LEVEL;
    }
    WEBNET_LOG(level, "%s::%s error (%u)", text_or_empty(who), text_or_empty(what),
               static_cast<unsigned int>(code));
}

}  // namespace

// ---- HTTP listener errors and WebSocket connections ---------------------------

void WebnetManagerImpl::on_error(const char* who, const char* what, int code, const char* /*message*/) {
    report_error(DBG_LEVEL, who, what, code);
}

bool WebnetManagerImpl::on_connect(std::shared_ptr<BoostWeb::WebsocketConnectionBase> /*connection*/,
                                   const void* /*user*/) {
    return false;
}

bool WebnetManagerImpl::on_send(std::shared_ptr<BoostWeb::WebsocketConnectionBase> /*connection*/) {
    return true;
}

void WebnetManagerImpl::on_error(std::shared_ptr<BoostWeb::WebsocketConnectionBase> /*connection*/,
                                 const char* who, const char* what, int code, const char* /*message*/) {
    report_error(WAR_LEVEL, who, what, code);
}

// ---- framed raw TCP ----------------------------------------------------------

bool WebnetManagerImpl::on_connect(std::shared_ptr<RawTcpConnectionBase> /*connection*/,
                                   const void* /*user*/) {
    return false;
}

bool WebnetManagerImpl::on_send(std::shared_ptr<RawTcpConnectionBase> /*connection*/) { return true; }

void WebnetManagerImpl::on_error(std::shared_ptr<RawTcpConnectionBase> /*connection*/, const char* who,
                                 const char* what, int code, const char* /*message*/) {
    report_error(WAR_LEVEL, who, what, code);
}
