#ifndef WEBNET_MANAGER_WEBNET_INSTANTIATE_H
#define WEBNET_MANAGER_WEBNET_INSTANTIATE_H

// Message handlers are member templates over the connection type, defined in
// the source file of their message group; each file instantiates its
// handlers for the three transports with this.

#include "enet_service.h"
#include "raw_tcp_service.h"
#include "web_service.h"

#define WEBNET_INSTANTIATE_HANDLER_FOR(name, Connection)                                             \
    template bool WebnetManagerImpl::name<Connection>(const std::shared_ptr<Connection>&, av_type_t, \
                                                      const unsigned char*, unsigned int);

#define WEBNET_INSTANTIATE_HANDLER(name)                                    \
    WEBNET_INSTANTIATE_HANDLER_FOR(name, BoostWeb::WebsocketConnectionBase) \
    WEBNET_INSTANTIATE_HANDLER_FOR(name, RawTcpConnectionBase)              \
    WEBNET_INSTANTIATE_HANDLER_FOR(name, EnetChannelBase)

#endif
