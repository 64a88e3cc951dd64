// Little-endian integers in byte strings, as the journal stores them.
#ifndef VISTREL_DB_LITTLE_ENDIAN_H_
#define VISTREL_DB_LITTLE_ENDIAN_H_

#include <cstdint>
#include <string>

inline void put_u32(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

inline void put_u64(std::string& out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// requires: data holds at least `bytes` bytes, bytes <= 8.
inline uint64_t get_le(const char* data, int bytes) {
    uint64_t value = 0;
    for (int i = bytes; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(data[i]);
    return value;
}

#endif  // VISTREL_DB_LITTLE_ENDIAN_H_
