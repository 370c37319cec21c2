#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <sys/mman.h>

#include "common/sanitizer.h"

namespace larkspan::runtime {

// Sets the allocator up for a process that serves one run and then ends (a worker, `larkspan run`).
//
// A large run spends much of its time faulting in fresh memory 4 KiB at a time, most of it in the many small
// blocks of parsed values and engine objects, and freed heap was trimmed and then faulted in anew. Here the
// heap's first `reserve` bytes are grown once (not touched, so an idle process costs nothing more), marked
// for huge pages, which the system gives only where asked, and never trimmed. Blocks of 4 MiB and more (whole
// texts) still get mappings of their own, given back when freed: kept in the heap they left holes that made
// the peak larger without making the run faster. Not for long-lived processes: they would keep their peak.
inline void prepare_one_run_heap(size_t reserve = size_t {192} << 20)
{
#ifndef LARKSPAN_ADDRESS_SANITIZER
    constexpr uintptr_t huge_page = uintptr_t {2} << 20;
    constexpr int own_mapping_bytes = 4 << 20;
    constexpr int default_mapping_count = 65536;
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(reserve * 2));
    mallopt(M_TOP_PAD, static_cast<int>(huge_page));
    // The reserve itself must come from the heap, not from a mapping of its own.
    mallopt(M_MMAP_MAX, 0);
    void* block = std::malloc(reserve);
    mallopt(M_MMAP_MAX, default_mapping_count);
    mallopt(M_MMAP_THRESHOLD, own_mapping_bytes);
    if (!block) return;
    auto begin = (reinterpret_cast<uintptr_t>(block) + huge_page - 1) & ~(huge_page - 1);
    auto end = (reinterpret_cast<uintptr_t>(block) + reserve) & ~(huge_page - 1);
    std::free(block);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)reserve;
#endif
}

}
