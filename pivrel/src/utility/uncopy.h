#ifndef PIVREL_UTILITY_UNCOPY_H
#define PIVREL_UTILITY_UNCOPY_H

namespace Pivrel {

// Base of every class that may be neither copied nor assigned.
class Uncopy {
protected:
    Uncopy() = default;
    ~Uncopy() = default;

public:
    Uncopy(const Uncopy&) = delete;
    Uncopy& operator=(const Uncopy&) = delete;
};

}  // namespace Pivrel

#endif
