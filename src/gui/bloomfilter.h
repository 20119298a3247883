#pragma once

#include <bitset>

#include <QtGlobal>

namespace Brelo {

// The directories one file-manager connection asked about: two bits per hash, never cleared, so
// a test may answer yes for a directory nobody asked about but never no for one that was.
class BloomFilter {
public:
    void storeHash(uint hash)
    {
        _hashBits.set((hash & 0xFFFF) % NumBits);
        _hashBits.set((hash >> 16) % NumBits);
    }
    bool mayContainHash(uint hash) const
    {
        return _hashBits.test((hash & 0xFFFF) % NumBits) && _hashBits.test((hash >> 16) % NumBits);
    }

private:
    static constexpr int NumBits = 1024;
    std::bitset<NumBits> _hashBits;
};

}
