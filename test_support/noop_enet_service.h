#ifndef TEST_SUPPORT_NOOP_ENET_SERVICE_H
#define TEST_SUPPORT_NOOP_ENET_SERVICE_H

#include <memory>

#include "enet_service.h"

// An ENet service that keeps every connection and channel and ignores what
// arrives; tests and benchmarks override the callbacks they watch.
class NoopEnetService : public EnetServiceBase {
public:
    bool on_connection_connect(std::shared_ptr<EnetConnectionBase>, const void*) override { return true; }
    bool on_connection_accept(std::shared_ptr<EnetConnectionBase>, unsigned short) override { return true; }
    void on_connection_close(std::shared_ptr<EnetConnectionBase>) override {}
    bool on_channel_open(std::shared_ptr<EnetConnectionBase>, std::shared_ptr<EnetChannelBase>) override {
        return true;
    }
    bool on_channel_recv(std::shared_ptr<EnetConnectionBase>, std::shared_ptr<EnetChannelBase>, const void*,
                         unsigned long) override {
        return true;
    }
    void on_channel_close(std::shared_ptr<EnetConnectionBase>, std::shared_ptr<EnetChannelBase>) override {}
};

#endif
