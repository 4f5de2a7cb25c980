#ifndef TEST_SUPPORT_RUN_LOG_H
#define TEST_SUPPORT_RUN_LOG_H

#include <string>
#include <vector>

// Switches the run log on, written synchronously into a fresh folder, for
// the lifetime of the object; tests read back what the code under test logged.
class RunLog {
public:
    RunLog();
    ~RunLog();
    RunLog(const RunLog&) = delete;
    RunLog& operator=(const RunLog&) = delete;

    // The messages (line headers cut off) written since the last mark().
    std::vector<std::string> messages();
    void mark();
    // Whether the messages since the mark hold each text, in this order.
    bool contains_in_order(const std::vector<std::string>& texts);
    bool contains(const std::string& text);
    // Whether some run-log line since the mark is an error record of this text.
    bool has_error(const std::string& text);

private:
    std::string read_all() const;
    std::vector<std::string> lines() const;

    std::string folder_;
    size_t mark_;
};

#endif
