#ifndef WEBNET_MANAGER_RECORD_LIST_H
#define WEBNET_MANAGER_RECORD_LIST_H

// Bodies made of an array of fixed wire records.

#include <cstring>
#include <vector>

// The size / sizeof(Record) records of the body, each decoded to host order.
template <typename Record>
std::vector<Record> read_records(const unsigned char* body, size_t size) {
    std::vector<Record> records(size / sizeof(Record));
    for (size_t i = 0; i < records.size(); ++i) {
        std::memcpy(&records[i], body + i * sizeof(Record), sizeof(Record));
        records[i].decode();
    }
    return records;
}

// Network order, in place, ready to be sent as one block.
template <typename Record>
void encode_records(std::vector<Record>& records) {
    for (Record& record : records) {
        record.encode();
    }
}

template <typename Record>
unsigned int records_size(const std::vector<Record>& records) {
    return static_cast<unsigned int>(records.size() * sizeof(Record));
}

// A non-empty whole number of records.
inline bool is_record_array(size_t size, size_t record_size) { return size != 0 && size % record_size == 0; }

// A record followed by exactly record.length bytes, decoded into record.
template <typename Record>
bool read_framed(const unsigned char* body, size_t size, Record& record) {
    if (size < sizeof(Record)) {
        return false;
    }
    std::memcpy(&record, body, sizeof(Record));
    record.decode();
    return record.length == size - sizeof(Record);
}

#endif
