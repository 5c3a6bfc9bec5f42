#pragma once

#include <cstdint>

// The exhaustive loops visit every case in the plain build; the sanitizer
// build, many times slower, may take a stride through them.
#if defined(__SANITIZE_ADDRESS__)
#define RZ_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RZ_TEST_SANITIZED 1
#endif
#endif

namespace brenovalt_mtc {

constexpr std::int64_t test_stride(std::int64_t plain, std::int64_t sanitized) {
#ifdef RZ_TEST_SANITIZED
    (void)plain;
    return sanitized;
#else
    (void)sanitized;
    return plain;
#endif
}

}  // namespace brenovalt_mtc
