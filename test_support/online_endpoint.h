#ifndef TEST_SUPPORT_ONLINE_ENDPOINT_H
#define TEST_SUPPORT_ONLINE_ENDPOINT_H

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The online-access endpoint: answers every POST with the configured status
// and body, and keeps what it was sent.
class OnlineEndpoint {
public:
    OnlineEndpoint() {
        server_.Post("/check", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard<std::mutex> lock(mutex_);
            bodies_.push_back(request.body);
            // Only the latest request's Content-Type is kept; earlier ones are overwritten.
            content_type_ = request.get_header_value("Content-Type");
            response.status = status_;
            response.set_content(answer_, "application/json");
        });
        port_ = static_cast<unsigned short>(server_.bind_to_any_port("127.0.0.1"));
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Waits for the listen thread, so requests sent right after construction are served and
        // stop() in the destructor reaches a running server.
        while (!server_.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~OnlineEndpoint() {
        // listen_after_bind blocks until stopped, so joining first would never return.
        server_.stop();
        thread_.join();
    }
    void answer(int status, const std::string& body) {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = status;
        answer_ = body;
    }
    // Returns a copy, so the caller can read it while the server thread appends.
    std::vector<std::string> bodies() {
        std::lock_guard<std::mutex> lock(mutex_);
        return bodies_;
    }
    std::string content_type() {
        std::lock_guard<std::mutex> lock(mutex_);
        return content_type_;
    }
    // port_ is written only in the constructor, so it is read here without the lock.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/check"; }

private:
    httplib::Server server_;
    unsigned short port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    // Until answer() is called, every request gets 200 with an empty JSON object.
    int status_ = 200;
    std::string answer_ = "{}";
    std::vector<std::string> bodies_;
    std::string content_type_;
};

#endif
