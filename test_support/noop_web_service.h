#ifndef TEST_SUPPORT_NOOP_WEB_SERVICE_H
#define TEST_SUPPORT_NOOP_WEB_SERVICE_H

#include <memory>
#include <string>

#include "web_service.h"

// A web service that serves no file, answers every request with the
// response as the library prepared it, keeps every WebSocket connection and
// ignores what arrives; tests and benchmarks override the callbacks they watch.
class NoopWebService : public BoostWeb::WebServiceBase {
public:
    bool target_is_path(const std::string&) override { return false; }
    bool handle_request(const BoostWeb::HttpConnectionBase&, const BoostWeb::HttpRequestBase&,
                        BoostWeb::HttpResponseBase&) override {
        return true;
    }
    void on_error(const char*, const char*, int, const char*) override {}
    bool on_connect(std::shared_ptr<BoostWeb::WebsocketConnectionBase>, const void*) override { return true; }
    bool on_accept(std::shared_ptr<BoostWeb::WebsocketConnectionBase>, unsigned short) override {
        return true;
    }
    bool on_recv(std::shared_ptr<BoostWeb::WebsocketConnectionBase>) override { return true; }
    bool on_send(std::shared_ptr<BoostWeb::WebsocketConnectionBase>) override { return true; }
    void on_error(std::shared_ptr<BoostWeb::WebsocketConnectionBase>, const char*, const char*, int,
                  const char*) override {}
    void on_close(std::shared_ptr<BoostWeb::WebsocketConnectionBase>) override {}
};

#endif
