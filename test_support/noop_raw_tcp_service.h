#ifndef TEST_SUPPORT_NOOP_RAW_TCP_SERVICE_H
#define TEST_SUPPORT_NOOP_RAW_TCP_SERVICE_H

#include <memory>

#include "raw_tcp_service.h"

// A framed raw-TCP service that keeps every connection and ignores what
// arrives; tests and benchmarks override the callbacks they watch.
class NoopRawTcpService : public RawTcpServiceBase {
public:
    bool on_connect(std::shared_ptr<RawTcpConnectionBase>, const void*) override { return true; }
    bool on_accept(std::shared_ptr<RawTcpConnectionBase>, unsigned short) override { return true; }
    bool on_recv(std::shared_ptr<RawTcpConnectionBase>, const void*, unsigned int) override { return true; }
    bool on_send(std::shared_ptr<RawTcpConnectionBase>) override { return true; }
    void on_error(std::shared_ptr<RawTcpConnectionBase>, const char*, const char*, int,
                  const char*) override {}
    void on_close(std::shared_ptr<RawTcpConnectionBase>) override {}
};

#endif
