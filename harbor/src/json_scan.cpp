/*
 * Counts how many leading bytes of a buffer are printable ASCII other than the quote and the
 * backslash. On x86 the bytes are checked 16 or 32 at a time, and a compare mask finds the first
 * special byte. The vector width is chosen once per process from the CPU's features. Each vector
 * path ends with the byte-by-byte loop on the leftover tail.
 */
#include "json_scan.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define HARBOR_X86 1
#endif

namespace harbor::json::detail {

namespace {

inline bool isPlain(unsigned char byte) { return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\'; }

// Returns the index of the first non-plain byte at or after from, or size when there is none; for
// example "ab\"c" from 0 gives 2.
std::size_t plainRunScalar(const char* data, std::size_t size, std::size_t from) {
    std::size_t i = from;
    while (i < size && isPlain(static_cast<unsigned char>(data[i])))
        ++i;
    return i;
}

#ifdef HARBOR_X86
// A signed compare against 0x20 catches both the control characters and every byte with the high bit set.
std::size_t plainRunSSE2(const char* data, std::size_t size) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    std::size_t i = 0;
    for (; i + 16 <= size; i += 16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                                       _mm_cmplt_epi8(chunk, space));
        // Bit k is set when byte k of the chunk is special, so the trailing-zero count is its
        // offset; a chunk starting abc" sets bit 3 and returns i + 3.
        int mask = _mm_movemask_epi8(special);
        if (mask != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
    // Fewer than 16 bytes remain here.
    return plainRunScalar(data, size, i);
}

__attribute__((target("avx2"))) std::size_t plainRunAVX2(const char* data, std::size_t size) {
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i space = _mm256_set1_epi8(0x20);
    std::size_t i = 0;
    for (; i + 32 <= size; i += 32) {
        __m256i chunk = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
        __m256i special =
            _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(chunk, quote), _mm256_cmpeq_epi8(chunk, backslash)),
                            _mm256_cmpgt_epi8(space, chunk));
        unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(special));
        if (mask != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
    // SSE2 counts from zero on the leftover bytes, so i is added back to make the index absolute.
    return i + plainRunSSE2(data + i, size - i);
}

using RunFunction = std::size_t (*)(const char*, std::size_t);
RunFunction choose() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? plainRunAVX2 : plainRunSSE2;
}
#endif

} // namespace

std::size_t plainRun(const char* data, std::size_t size) {
#ifdef HARBOR_X86
    // Initialized on the first call only, so the CPU query runs once and later calls go straight
    // through the pointer.
    static const RunFunction run = choose();
    return run(data, size);
#else
    return plainRunScalar(data, size, 0);
#endif
}

} // namespace harbor::json::detail
