#ifndef TAVCAPTURE_TAVCAPTURE_VIDEODUMP_H
#define TAVCAPTURE_TAVCAPTURE_VIDEODUMP_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "thread/mutex.h"

// A short debug dump of the encoded video: the bytes of every delivery, from
// all displays in delivery order, kept while the dump holds at most LIMIT
// bytes, then written over its file. The encoders' output threads append
// while a capture stop writes.
class VideoDump {
public:
    // The largest dump kept; the delivery that passes it is the last one kept.
    static const size_t LIMIT = 1048576;

    VideoDump() = default;
    VideoDump(const VideoDump&) = delete;
    VideoDump& operator=(const VideoDump&) = delete;

    // Starts a dump when there is none, and keeps the bytes while it holds
    // at most LIMIT bytes.
    void append(const uint8_t* data, size_t size);
    // Takes the dump, so the next append starts a new one, and writes it
    // over the file at `path`: a reader finds the old file or the whole new
    // one, never a part. Without a dump, or with an empty path, nothing is
    // written. False when nothing was written.
    bool write(const std::string& path);

private:
    // Guards _data; nothing else is called while it is held.
    Pivrel::Mutex _mutex;
    std::unique_ptr<std::vector<unsigned char>> _data GUARDED_BY(_mutex);
};

#endif
