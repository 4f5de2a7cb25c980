#include "TavCapture/VideoDump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>

namespace {

// Replaces the file with the bytes, so that a reader finds the old file or
// the whole new one: written beside it under a temporary name, then renamed.
bool writeFileAtomically(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(&temporary[0]);
    if (fd < 0) {
        return false;
    }
    bool written = ::fchmod(fd, 0644) == 0;
    for (size_t done = 0; written && done < bytes.size();) {
        const ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
        written = count > 0 || (count < 0 && errno == EINTR);
        done += count > 0 ? size_t(count) : 0;
    }
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

void VideoDump::append(const uint8_t* data, size_t size) {
    Pivrel::MutexLock lock(_mutex);
    if (!_data) {
        _data.reset(new std::vector<unsigned char>);
    }
    if (_data->size() <= LIMIT) {
        _data->insert(_data->end(), data, data + size);
    }
}

bool VideoDump::write(const std::string& path) {
    std::unique_ptr<std::vector<unsigned char>> dump;
    {
        Pivrel::MutexLock lock(_mutex);
        dump.swap(_data);
    }
    return dump && !path.empty() && writeFileAtomically(path, *dump);
}
