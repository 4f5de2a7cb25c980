/*
 * Keeps a copy of every sent buffer under the mutex; record answers with the accept flag, and sent
 * returns a snapshot copy.
 */
#include "test_support/fake_connections.h"

bool FakeEnd::record(const void* data, unsigned long length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.emplace_back(bytes, bytes + length);
    return accept;
}

std::vector<FakeEnd::Bytes> FakeEnd::sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}
