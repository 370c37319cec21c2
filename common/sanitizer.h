#pragma once

// LARKSPAN_ADDRESS_SANITIZER is 1 in AddressSanitizer builds, whose runtime reserves terabytes of shadow
// memory and needs more of the system than a fenced process or an address-space limit allows.
#if defined(__SANITIZE_ADDRESS__)
#    define LARKSPAN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#    if __has_feature(address_sanitizer)
#        define LARKSPAN_ADDRESS_SANITIZER 1
#    endif
#endif
